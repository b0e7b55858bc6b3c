-- Clipboard history: the server owns `id` and `created_at`, and a clip has a bounded length.
-- Runs after 20261217010000_clipboard_history.sql, on a hosted project and on the local stack.

-- A client inserts only the owner and the text: an insert that names `created_at` or `id` is
-- refused, so every row's time is the server's.
revoke insert on table public.clipboard_history from authenticated;
grant insert (user_id, content) on table public.clipboard_history to authenticated;

-- The longest clip the program sends is 50,015 characters.
alter table public.clipboard_history
  add constraint clipboard_history_content_length check (char_length(content) <= 50015);

-- The identity column draws from its sequence with the table's rights; no API role needs any
-- right on the sequence itself (Supabase's default privileges give it to them).
revoke all on sequence public.clipboard_history_id_seq from public, anon, authenticated;
