-- Clipboard history: what of the setup a project has, so that the program can tell the user what
-- is missing before anything fails. `POST /rest/v1/rpc/clipboard_history_setup_status` with the
-- anon key answers an object of booleans read from the catalogue:
--   table         public.clipboard_history exists
--   realtime      the table is in the publication supabase_realtime and its replica identity is
--                 full (20261218010000_clipboard_history_realtime.sql)
--   keyset_index  its index for paging (20261219010000_clipboard_history_keyset_index.sql)
--   client_id     its client_id column and that column's unique index
--                 (20261220010000_clipboard_history_client_id.sql)
-- Without the table every fact is false. It reads only names, never a row.
-- Runs after 20261220010000_clipboard_history_client_id.sql, on a hosted project and on the local
-- stack; running it again changes nothing.

-- security invoker: the catalogue is readable by every role; search_path = '' and qualified
-- names keep the caller from substituting objects of their own. Created only where it is
-- missing: 20261222010000_clipboard_encryption.sql replaces it with one that tells more, which
-- running this file again must not undo.
do $do$
begin
  if pg_catalog.to_regprocedure('public.clipboard_history_setup_status()') is null then
    create function public.clipboard_history_setup_status()
    returns jsonb
    language sql
    stable
    security invoker
    set search_path = ''
    as $$
      select pg_catalog.jsonb_build_object(
        'table', t.oid is not null,
        'realtime', coalesce(
          t.relreplident = 'f' and exists (
            select 1 from pg_catalog.pg_publication_tables p
            where p.pubname = 'supabase_realtime' and p.schemaname = 'public'
              and p.tablename = 'clipboard_history'),
          false),
        'keyset_index', exists (
          select 1 from pg_catalog.pg_index i
          where i.indrelid = t.oid and i.indexrelid =
            pg_catalog.to_regclass('public.clipboard_history_user_id_created_at_id_idx')),
        'client_id', exists (
          select 1 from pg_catalog.pg_attribute a
          where a.attrelid = t.oid and a.attname = 'client_id' and a.attnum > 0
            and not a.attisdropped)
          and exists (
            select 1 from pg_catalog.pg_index i
            where i.indrelid = t.oid and i.indisunique
              and i.indexrelid = pg_catalog.to_regclass('public.clipboard_history_client_id_key')))
      from (select pg_catalog.to_regclass('public.clipboard_history') as oid) r
      left join pg_catalog.pg_class t on t.oid = r.oid
    $$;
  end if;
end
$do$;

-- The anon key may ask, before anyone has signed in. PostgreSQL gives every new function to
-- public: that right goes, so that only the API roles keep one.
revoke execute on function public.clipboard_history_setup_status() from public;
grant execute on function public.clipboard_history_setup_status() to anon, authenticated;

-- PostgREST must know the new function before it can be called; a hosted project reloads its
-- schema cache after DDL by itself, this asks for it where that is not set up.
notify pgrst, 'reload schema';
