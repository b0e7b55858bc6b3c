-- Clipboard history: changes to the table are pushed to signed-in clients by Supabase Realtime.
-- Runs after 20261217020000_clipboard_history_server_columns.sql, on a hosted project (where the
-- publication supabase_realtime exists) and on the local stack; running it twice changes nothing.

do $$
begin
  if not exists (select 1 from pg_catalog.pg_publication where pubname = 'supabase_realtime') then
    create publication supabase_realtime;
  end if;
  if not exists (
    select 1 from pg_catalog.pg_publication_tables
    where pubname = 'supabase_realtime' and schemaname = 'public' and tablename = 'clipboard_history'
  ) then
    alter publication supabase_realtime add table public.clipboard_history;
  end if;
end
$$;

-- A DELETE event must say which row went and be matched against the subscriber's filter on
-- user_id: the old row has to be logged whole, not just its primary key.
alter table public.clipboard_history replica identity full;
