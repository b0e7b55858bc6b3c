-- Clipboard history: each clip carries an id its client made before sending it, so that a clip
-- sent again (after the program was killed, or an answer was lost) is stored once. The client
-- inserts with `on_conflict=client_id` and `Prefer: resolution=ignore-duplicates`
-- (INSERT ... ON CONFLICT (client_id) DO NOTHING) and gets back only the rows it stored.
-- Runs after 20261217020000_clipboard_history_server_columns.sql, on a hosted project and on the
-- local stack; running it again changes nothing.

-- Rows stored before have none, and keep NULL (NULLs never conflict with each other).
alter table public.clipboard_history add column if not exists client_id uuid;

-- A plain unique index on the column alone, so that ON CONFLICT (client_id) can infer it.
create unique index if not exists clipboard_history_client_id_key
  on public.clipboard_history (client_id);

-- Inserts are granted per column (20261217020000): the client id joins user_id and content.
-- Reading it needs nothing more: the table's select grant covers every column.
grant insert (client_id) on table public.clipboard_history to authenticated;

-- PostgREST must know the new column and index before it takes on_conflict=client_id; a hosted
-- project reloads its schema cache after DDL by itself, this asks for it where that is not set up.
notify pgrst, 'reload schema';
