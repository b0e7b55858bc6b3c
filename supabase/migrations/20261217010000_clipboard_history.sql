-- Clipboard history: one row per copied text, readable, insertable and deletable by its owner only.
-- Runs unchanged on a hosted Supabase project (SQL editor or `supabase db push`) and on the local
-- stack (scripts/local-stack.sh); running it again changes nothing, also after the later
-- migrations.

create table if not exists public.clipboard_history (
  id bigint generated always as identity primary key,
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  content text not null,
  created_at timestamptz not null default now()
);

-- Serves the only read: one user's rows, newest first. Not once
-- 20261219010000_clipboard_history_keyset_index.sql has replaced it: that one would only drop it
-- again.
do $$
begin
  if pg_catalog.to_regclass('public.clipboard_history_user_id_created_at_id_idx') is null then
    create index if not exists clipboard_history_user_id_created_at_idx
      on public.clipboard_history (user_id, created_at desc);
  end if;
end
$$;

alter table public.clipboard_history enable row level security;

-- Supabase's default privileges give every new table in public to anon and authenticated; take
-- them back and grant only what the program does. Not once
-- 20261217020000_clipboard_history_server_columns.sql has narrowed inserts to some columns: this
-- would widen them again.
do $$
begin
  if not exists (
    select 1 from pg_catalog.pg_attribute a, pg_catalog.aclexplode(a.attacl) p
    where a.attrelid = 'public.clipboard_history'::pg_catalog.regclass
      and p.grantee = 'authenticated'::pg_catalog.regrole and p.privilege_type = 'INSERT'
  ) then
    revoke all on table public.clipboard_history from public, anon, authenticated;
    grant select, insert, delete on table public.clipboard_history to authenticated;
  end if;
end
$$;

-- `(select auth.uid())` is evaluated once per statement instead of once per row.
drop policy if exists "Users read their own clips" on public.clipboard_history;
create policy "Users read their own clips"
  on public.clipboard_history for select to authenticated
  using ((select auth.uid()) = user_id);

drop policy if exists "Users add clips of their own" on public.clipboard_history;
create policy "Users add clips of their own"
  on public.clipboard_history for insert to authenticated
  with check ((select auth.uid()) = user_id);

drop policy if exists "Users delete their own clips" on public.clipboard_history;
create policy "Users delete their own clips"
  on public.clipboard_history for delete to authenticated
  using ((select auth.uid()) = user_id);

-- Deletes the calling user's account; the foreign keys take the user's clips and sessions along.
-- security definer: a user has no right on auth.users; search_path = '' and qualified names keep
-- the caller from substituting objects of their own.
create or replace function public.delete_authenticated_user()
returns void
language plpgsql
volatile
security definer
set search_path = ''
as $$
declare
  caller uuid := auth.uid();
begin
  if caller is null then
    raise exception 'no signed-in user' using errcode = '28000';
  end if;
  delete from auth.users where id = caller;
end;
$$;

revoke execute on function public.delete_authenticated_user() from public, anon;
grant execute on function public.delete_authenticated_user() to authenticated;
