-- Clipboard history: the server owns `id` and `created_at`, and a clip has a bounded length.
-- Runs after 20261217010000_clipboard_history.sql, on a hosted project and on the local stack;
-- running it again changes nothing, also after the later migrations.

-- A client inserts only the owner and the text: an insert that names `created_at` or `id` is
-- refused, so every row's time is the server's. The right on the whole table is taken back only
-- while it is there: taking it back also takes the column rights of later migrations.
do $$
begin
  if exists (
    select 1 from pg_catalog.pg_class c, pg_catalog.aclexplode(c.relacl) p
    where c.oid = 'public.clipboard_history'::pg_catalog.regclass
      and p.grantee = 'authenticated'::pg_catalog.regrole and p.privilege_type = 'INSERT'
  ) then
    revoke insert on table public.clipboard_history from authenticated;
  end if;
end
$$;
grant insert (user_id, content) on table public.clipboard_history to authenticated;

-- The longest clip the program sends is 50,015 characters.
do $$
begin
  if not exists (
    select 1 from pg_catalog.pg_constraint
    where conrelid = 'public.clipboard_history'::pg_catalog.regclass
      and conname = 'clipboard_history_content_length'
  ) then
    alter table public.clipboard_history
      add constraint clipboard_history_content_length check (char_length(content) <= 50015);
  end if;
end
$$;

-- The identity column draws from its sequence with the table's rights; no API role needs any
-- right on the sequence itself (Supabase's default privileges give it to them).
revoke all on sequence public.clipboard_history_id_seq from public, anon, authenticated;
