-- Reading a long history page by page: each page asks for one user's rows after the last row of
-- the page before, in the order (created_at, id) descending. With the id in the index the database
-- walks it from that row and stops after a page, instead of sorting every row left on each page.
-- Runs after 20261217010000_clipboard_history.sql, on a hosted project and on the local stack;
-- running it again changes nothing.
create index if not exists clipboard_history_user_id_created_at_id_idx
  on public.clipboard_history (user_id, created_at desc, id desc);

-- The index above serves every query the older one served.
drop index if exists public.clipboard_history_user_id_created_at_idx;
