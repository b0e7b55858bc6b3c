-- End-to-end encryption of the clipboard history: the server stores only sealed clips and the
-- user's data key wrapped by their passphrase; only the user's own computers can open either.
--   public.clipboard_keys            one row per user: the wrapped data key and how to unwrap it
--   public.clipboard_history.sealed  a sealed clip (null for a plain one, whose text is `content`)
--   public.clipboard_history_reseal  turns the caller's rows from plain to sealed and back in place
-- Runs after 20261221010000_clipboard_history_setup_status.sql, on a hosted project and on the
-- local stack; running it again changes nothing, also after the later migrations.

-- The key row. The program writes it with `POST /rest/v1/clipboard_keys?on_conflict=user_id` and
-- `Prefer: resolution=merge-duplicates` (INSERT ... ON CONFLICT (user_id) DO UPDATE): the first
-- write inserts it, a new passphrase re-wraps the same data key over it.
create table if not exists public.clipboard_keys (
  user_id uuid primary key default auth.uid() references auth.users (id) on delete cascade,
  key_id uuid not null,
  wrapped_key bytea not null,
  salt bytea not null,
  ops_limit bigint not null,
  mem_limit bigint not null,
  algorithm text not null default 'argon2id13-xchacha20poly1305',
  updated_at timestamptz not null default now(),
  -- A wrapped 32-byte key holds at least the key and its 16-byte tag; the nonce goes with it.
  constraint clipboard_keys_wrapped_key_length
    check (octet_length(wrapped_key) between 48 and 1024),
  -- crypto_pwhash's salt is 16 bytes.
  constraint clipboard_keys_salt_length check (octet_length(salt) = 16),
  constraint clipboard_keys_limits check (ops_limit > 0 and mem_limit > 0),
  constraint clipboard_keys_algorithm_length check (char_length(algorithm) between 1 and 64)
);

alter table public.clipboard_keys enable row level security;

-- Supabase's default privileges give every new table in public to anon and authenticated; take
-- them back and grant only what the program does. Not once the column rights below are there:
-- taking the table's rights back would also take column rights of later migrations.
do $$
begin
  if not exists (
    select 1 from pg_catalog.pg_attribute a, pg_catalog.aclexplode(a.attacl) p
    where a.attrelid = 'public.clipboard_keys'::pg_catalog.regclass
      and p.grantee = 'authenticated'::pg_catalog.regrole and p.privilege_type = 'INSERT'
  ) then
    revoke all on table public.clipboard_keys from public, anon, authenticated;
    grant select, delete on table public.clipboard_keys to authenticated;
  end if;
end
$$;
-- updated_at is the server's. Merging an upsert updates every column it inserts, user_id too;
-- the policies keep that the caller's own id.
grant insert (user_id, key_id, wrapped_key, salt, ops_limit, mem_limit, algorithm),
  update (user_id, key_id, wrapped_key, salt, ops_limit, mem_limit, algorithm)
  on table public.clipboard_keys to authenticated;

-- `(select auth.uid())` is evaluated once per statement instead of once per row.
drop policy if exists "Users read their own key" on public.clipboard_keys;
create policy "Users read their own key"
  on public.clipboard_keys for select to authenticated
  using ((select auth.uid()) = user_id);

drop policy if exists "Users add their own key" on public.clipboard_keys;
create policy "Users add their own key"
  on public.clipboard_keys for insert to authenticated
  with check ((select auth.uid()) = user_id);

drop policy if exists "Users rewrap their own key" on public.clipboard_keys;
create policy "Users rewrap their own key"
  on public.clipboard_keys for update to authenticated
  using ((select auth.uid()) = user_id)
  with check ((select auth.uid()) = user_id);

drop policy if exists "Users delete their own key" on public.clipboard_keys;
create policy "Users delete their own key"
  on public.clipboard_keys for delete to authenticated
  using ((select auth.uid()) = user_id);

-- An update stamps the row with the server's time, and keeps its key id: clips sealed under the
-- old key could never be opened again, so a write of another key (a second computer turning
-- encryption on at the same time, say) fails instead of replacing it. A new key takes a delete
-- first. A trigger function runs without the caller's execute right, so nobody gets one.
create or replace function public.clipboard_keys_before_update()
returns trigger
language plpgsql
security invoker
set search_path = ''
as $$
begin
  if new.key_id is distinct from old.key_id then
    raise exception 'the key row already holds another key'
      using errcode = '23514',
        hint = 'Delete the row before storing a key with another key id.';
  end if;
  new.updated_at := pg_catalog.now();
  return new;
end;
$$;
revoke execute on function public.clipboard_keys_before_update() from public, anon, authenticated;

drop trigger if exists clipboard_keys_before_update on public.clipboard_keys;
create trigger clipboard_keys_before_update
  before update on public.clipboard_keys
  for each row execute function public.clipboard_keys_before_update();

-- A sealed clip: 1 version byte, 16 bytes key id, 24 bytes nonce, then the XChaCha20-Poly1305
-- ciphertext of the clip's UTF-8 text with its 16-byte tag. Through PostgREST and Realtime it
-- travels as the text `\x<hex>`.
alter table public.clipboard_history add column if not exists sealed bytea;

-- A sealed row keeps no text, and holds at most what the longest clip seals to: 50,015 code
-- points (20261217020000_clipboard_history_server_columns.sql) of at most 4 UTF-8 bytes each are
-- 200,060 bytes, plus 1 + 16 + 24 + 16 = 57 bytes of version, key id, nonce and tag: 200,117.
-- Less than those 57 bytes is no sealed clip at all.
do $$
begin
  if not exists (
    select 1 from pg_catalog.pg_constraint
    where conrelid = 'public.clipboard_history'::pg_catalog.regclass
      and conname = 'clipboard_history_sealed_length'
  ) then
    alter table public.clipboard_history
      add constraint clipboard_history_sealed_length
      check (sealed is null or (content = '' and octet_length(sealed) between 57 and 200117));
  end if;
end
$$;

-- The program never stores an empty clip, so a row without text and without a sealed clip is a
-- clip lost on its way to being sealed or opened: refused. `not valid`: rows stored before by
-- other means are left as they are (an empty text has nothing to seal, and stays plain).
do $$
begin
  if not exists (
    select 1 from pg_catalog.pg_constraint
    where conrelid = 'public.clipboard_history'::pg_catalog.regclass
      and conname = 'clipboard_history_not_empty'
  ) then
    alter table public.clipboard_history
      add constraint clipboard_history_not_empty
      check (content <> '' or sealed is not null) not valid;
  end if;
end
$$;

-- Inserts are granted per column (20261217020000): the sealed clip joins them. Sealing a stored
-- clip in place (or opening it) changes its text and sealed clip only: its id, time and client id
-- stay, so the program's local copy and other computers still know it.
grant insert (sealed), update (content, sealed) on table public.clipboard_history to authenticated;

drop policy if exists "Users reseal their own clips" on public.clipboard_history;
create policy "Users reseal their own clips"
  on public.clipboard_history for update to authenticated
  using ((select auth.uid()) = user_id)
  with check ((select auth.uid()) = user_id);

-- Seals or opens a batch of the caller's clips in place: `rows` is an array of
-- {"id": <id>, "content": <text, "" for a sealed clip>, "sealed": "\\x<hex>" or null}, and each
-- row of the caller with such an id gets that text and sealed clip. Rows of other users are not
-- seen (row level security); rows already so are left alone. Answers how many rows changed. The
-- checks above refuse the whole batch if one row would hold both a text and a sealed clip, or
-- neither. `POST /rest/v1/rpc/clipboard_history_reseal` with {"rows": [...]}.
-- security invoker: the caller's own rights and policies apply; search_path = '' and qualified
-- names keep the caller from substituting objects of their own.
create or replace function public.clipboard_history_reseal(rows jsonb)
returns integer
language plpgsql
volatile
security invoker
set search_path = ''
as $$
declare
  changed integer;
begin
  if pg_catalog.jsonb_typeof(rows) is distinct from 'array' then
    raise exception 'rows must be an array of {id, content, sealed}' using errcode = '22023';
  end if;
  update public.clipboard_history h
  set content = w.content, sealed = w.sealed
  from (
    select x.id, coalesce(x.content, '') as content, x.sealed
    from pg_catalog.jsonb_to_recordset(rows) as x(id bigint, content text, sealed bytea)
  ) w
  where h.id = w.id and (h.content, h.sealed) is distinct from (w.content, w.sealed);
  get diagnostics changed = row_count;
  return changed;
end;
$$;

-- PostgreSQL gives every new function to public, and Supabase's default privileges to anon: only
-- a signed-in user has rows to reseal.
revoke execute on function public.clipboard_history_reseal(jsonb) from public, anon;
grant execute on function public.clipboard_history_reseal(jsonb) to authenticated;

-- The setup check (20261221010000_clipboard_history_setup_status.sql) with one more fact:
--   encryption    the key table, the sealed column and the reseal function
-- security invoker: the catalogue is readable by every role; search_path = '' and qualified
-- names keep the caller from substituting objects of their own.
create or replace function public.clipboard_history_setup_status()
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
      where a.attrelid = t.oid and a.attname = 'client_id' and a.attnum > 0 and not a.attisdropped)
      and exists (
        select 1 from pg_catalog.pg_index i
        where i.indrelid = t.oid and i.indisunique
          and i.indexrelid = pg_catalog.to_regclass('public.clipboard_history_client_id_key')),
    'encryption', exists (
      select 1 from pg_catalog.pg_attribute a
      where a.attrelid = t.oid and a.attname = 'sealed' and a.attnum > 0 and not a.attisdropped)
      and pg_catalog.to_regclass('public.clipboard_keys') is not null
      and pg_catalog.to_regprocedure('public.clipboard_history_reseal(jsonb)') is not null)
  from (select pg_catalog.to_regclass('public.clipboard_history') as oid) r
  left join pg_catalog.pg_class t on t.oid = r.oid
$$;

revoke execute on function public.clipboard_history_setup_status() from public;
grant execute on function public.clipboard_history_setup_status() to anon, authenticated;

-- PostgREST must know the new table, column and functions before it serves them; a hosted project
-- reloads its schema cache after DDL by itself, this asks for it where that is not set up.
notify pgrst, 'reload schema';
