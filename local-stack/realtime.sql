-- The local stack's change source for its Realtime server (local-stack/realtime.cpp), for the local
-- stack only: a hosted project's Realtime reads the write-ahead log instead. Run by the superuser
-- on every start of scripts/local-stack.sh, before the migrations; running it again changes nothing.
--
-- Every table of the publication supabase_realtime gets statement-level triggers that send, at
-- commit, NOTIFY vantrel_realtime with the keys of the rows inserted or deleted: one NOTIFY per
-- batch of rows (a payload is limited to 8,000 bytes), so a wipe of 10,000 rows is about 125
-- notifications, not 10,000. The gateway reads inserted rows back as each subscriber, under row
-- level security; a deleted row is gone, so its key and owner (user_id) travel in the payload.

set client_min_messages = warning;

create schema if not exists realtime_local;
revoke all on schema realtime_local from public;

create or replace function realtime_local.notify_changes()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
declare
  -- The primary key's column and whether the table has user_id: sync_triggers() passes them, so
  -- that no statement looks them up.
  pk text := TG_ARGV[0];
  has_owner boolean := TG_ARGV[1]::boolean;
  columns text := pg_catalog.format('r.%I', pk);
  keys text := pg_catalog.format('%L, r.%I', pk, pk);
  payload text;
begin
  if TG_OP = 'DELETE' and has_owner then
    columns := columns || ', r.user_id';
    keys := keys || ', ''user_id'', r.user_id';
  end if;
  -- At most 80 keys of a bigint and a uuid, or 200 bare keys, per payload: under 8,000 bytes.
  for payload in execute pg_catalog.format(
    'select pg_catalog.json_build_object(''type'', %L, ''schema'', %L, ''table'', %L, '
    '''commit_timestamp'', pg_catalog.now(), ''rows'', pg_catalog.json_agg('
    'pg_catalog.json_build_object(%s)))::text '
    'from (select %s, (pg_catalog.row_number() over () - 1) / %s as batch from %I r) r '
    'group by r.batch order by r.batch',
    TG_OP, TG_TABLE_SCHEMA, TG_TABLE_NAME, keys, columns,
    case when TG_OP = 'DELETE' then 80 else 200 end,
    case when TG_OP = 'DELETE' then 'old_rows' else 'new_rows' end)
  loop
    perform pg_catalog.pg_notify('vantrel_realtime', payload);
  end loop;
  return null;
end;
$$;
revoke all on function realtime_local.notify_changes() from public;

-- Gives every table of the publication its triggers and takes them off tables that left it.
create or replace function realtime_local.sync_triggers()
returns void
language plpgsql
set search_path = ''
set client_min_messages = warning
as $$
declare
  t record;
begin
  for t in
    select distinct tg.tgrelid::pg_catalog.regclass as rel
    from pg_catalog.pg_trigger tg
    where tg.tgname in ('realtime_local_insert', 'realtime_local_delete')
      and tg.tgrelid not in (
        select pg_catalog.format('%I.%I', schemaname, tablename)::pg_catalog.regclass
        from pg_catalog.pg_publication_tables where pubname = 'supabase_realtime')
  loop
    execute pg_catalog.format('drop trigger if exists realtime_local_insert on %s', t.rel);
    execute pg_catalog.format('drop trigger if exists realtime_local_delete on %s', t.rel);
  end loop;
  for t in
    select pg_catalog.format('%I.%I', p.schemaname, p.tablename) as rel,
      (select a.attname from pg_catalog.pg_index i
       join pg_catalog.pg_attribute a on a.attrelid = i.indrelid and a.attnum = i.indkey[0]
       where i.indrelid = pg_catalog.format('%I.%I', p.schemaname, p.tablename)::pg_catalog.regclass
         and i.indisprimary and i.indnatts = 1) as pk,
      exists (
        select 1 from pg_catalog.pg_attribute a
        where a.attrelid = pg_catalog.format('%I.%I', p.schemaname, p.tablename)::pg_catalog.regclass
          and a.attname = 'user_id' and a.attnum > 0 and not a.attisdropped) as has_owner
    from pg_catalog.pg_publication_tables p where p.pubname = 'supabase_realtime'
  loop
    execute pg_catalog.format('drop trigger if exists realtime_local_insert on %s', t.rel);
    execute pg_catalog.format('drop trigger if exists realtime_local_delete on %s', t.rel);
    -- Only tables with a one-column primary key are served.
    continue when t.pk is null;
    execute pg_catalog.format(
      'create trigger realtime_local_insert after insert on %s referencing new table as new_rows '
      'for each statement execute function realtime_local.notify_changes(%L, %L)',
      t.rel, t.pk, t.has_owner);
    execute pg_catalog.format(
      'create trigger realtime_local_delete after delete on %s referencing old table as old_rows '
      'for each statement execute function realtime_local.notify_changes(%L, %L)',
      t.rel, t.pk, t.has_owner);
  end loop;
end;
$$;
revoke all on function realtime_local.sync_triggers() from public;

-- A migration that adds a table to the publication (or takes one out) takes effect at once.
create or replace function realtime_local.sync_on_ddl()
returns event_trigger
language plpgsql
set search_path = ''
as $$
begin
  perform realtime_local.sync_triggers();
end;
$$;

drop event trigger if exists realtime_local_sync;
create event trigger realtime_local_sync on ddl_command_end
  when tag in ('CREATE PUBLICATION', 'ALTER PUBLICATION')
  execute function realtime_local.sync_on_ddl();

select realtime_local.sync_triggers();
