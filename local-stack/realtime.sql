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
  pk text;
  has_owner boolean;
  keys text;
  payload text;
begin
  -- Only tables with a one-column primary key are served.
  select a.attname into pk
  from pg_catalog.pg_index i
  join pg_catalog.pg_attribute a on a.attrelid = i.indrelid and a.attnum = i.indkey[0]
  where i.indrelid = TG_RELID and i.indisprimary and i.indnatts = 1;
  if pk is null then
    return null;
  end if;
  select exists (
    select 1 from pg_catalog.pg_attribute
    where attrelid = TG_RELID and attname = 'user_id' and attnum > 0 and not attisdropped
  ) into has_owner;
  keys := pg_catalog.format('%L, r.%I', pk, pk);
  if TG_OP = 'DELETE' and has_owner then
    keys := keys || ', ''user_id'', r.user_id';
  end if;
  -- At most 80 keys of a bigint and a uuid, or 200 bare keys, per payload: under 8,000 bytes.
  for payload in execute pg_catalog.format(
    'select pg_catalog.json_build_object(''type'', %L, ''schema'', %L, ''table'', %L, '
    '''commit_timestamp'', pg_catalog.now(), ''rows'', pg_catalog.json_agg('
    'pg_catalog.json_build_object(%s)))::text '
    'from (select r.*, (pg_catalog.row_number() over () - 1) / %s as batch from %I r) r '
    'group by r.batch order by r.batch',
    TG_OP, TG_TABLE_SCHEMA, TG_TABLE_NAME, keys,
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
    select pg_catalog.format('%I.%I', schemaname, tablename) as rel
    from pg_catalog.pg_publication_tables where pubname = 'supabase_realtime'
  loop
    execute pg_catalog.format('drop trigger if exists realtime_local_insert on %s', t.rel);
    execute pg_catalog.format('drop trigger if exists realtime_local_delete on %s', t.rel);
    execute pg_catalog.format(
      'create trigger realtime_local_insert after insert on %s referencing new table as new_rows '
      'for each statement execute function realtime_local.notify_changes()', t.rel);
    execute pg_catalog.format(
      'create trigger realtime_local_delete after delete on %s referencing old table as old_rows '
      'for each statement execute function realtime_local.notify_changes()', t.rel);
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
