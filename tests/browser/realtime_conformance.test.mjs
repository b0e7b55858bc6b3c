// The local stack's Realtime against the official JavaScript client: @supabase/supabase-js
// (pinned in tests/browser/package-lock.json, with `ws` as its WebSocket under Node 20) subscribes
// to clipboard_history changes filtered on its user, and must get exactly that user's INSERT and
// DELETE events: none of another user's, none for a filter on another user's id. An INSERT event's
// record carries every column, the client-made client_id too.
//
// Run by CTest (tests/CMakeLists.txt) with the local_stack fixture ($VANTREL_STACK_DIR/stack.env).

import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { after, before, test } from "node:test";

import { createClient } from "@supabase/supabase-js";
import WebSocket from "ws";

import { readStackEnv } from "./stack_env.mjs";

function within(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const env = readStackEnv();
const clients = [];

// A signed-in client of a new user of its own.
async function signedInClient() {
  const client = createClient(env.SUPABASE_URL, env.SUPABASE_ANON_KEY, {
    auth: { persistSession: false, autoRefreshToken: false },
    realtime: { transport: WebSocket },
  });
  clients.push(client);
  const email = `rt-${randomUUID()}@example.com`;
  const { data, error } = await client.auth.signUp({ email, password: `pw-${randomUUID()}` });
  assert.equal(error, null);
  assert.ok(data.session, "the stack confirms sign-ups at once");
  // The socket must carry the user's token, not the anon key.
  await client.realtime.setAuth(data.session.access_token);
  return { client, id: data.user.id };
}

// Subscribes to INSERT and DELETE on clipboard_history filtered on `userId`; the events land in
// the returned array.
async function subscribe(client, userId, name) {
  const events = [];
  const channel = client
    .channel(name)
    .on(
      "postgres_changes",
      { event: "INSERT", schema: "public", table: "clipboard_history", filter: `user_id=eq.${userId}` },
      (payload) => events.push(payload),
    )
    .on(
      "postgres_changes",
      { event: "DELETE", schema: "public", table: "clipboard_history", filter: `user_id=eq.${userId}` },
      (payload) => events.push(payload),
    );
  const status = await within(
    new Promise((resolve) =>
      channel.subscribe((state, err) => {
        if (state !== "SUBSCRIBED" && err) console.error(name, state, err);
        if (state !== "CLOSED") resolve(state);
      }),
    ),
    10000,
    `${name} subscribe`,
  );
  assert.equal(status, "SUBSCRIBED");
  return events;
}

async function waitFor(check, ms, what) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms`);
    await sleep(20);
  }
}

let a, b;

before(async () => {
  a = await signedInClient();
  b = await signedInClient();
});

after(async () => {
  for (const client of clients) await client.removeAllChannels();
});

test("a subscriber gets exactly its own user's INSERT and DELETE events", async () => {
  const own = await subscribe(a.client, a.id, "own");
  const forged = await subscribe(a.client, b.id, "forged");
  const bOwn = await subscribe(b.client, b.id, "b-own");

  const clientId = randomUUID();
  const { data: inserted, error } = await a.client
    .from("clipboard_history")
    .insert({ user_id: a.id, content: "from A", client_id: clientId })
    .select();
  assert.equal(error, null);
  const { error: bError } = await b.client
    .from("clipboard_history")
    .insert({ user_id: b.id, content: "from B" })
    .select();
  assert.equal(bError, null);

  await waitFor(() => own.length >= 1, 5000, "A's INSERT");
  const insert = own[0];
  assert.equal(insert.eventType, "INSERT");
  assert.equal(insert.schema, "public");
  assert.equal(insert.table, "clipboard_history");
  assert.ok(insert.commit_timestamp);
  assert.equal(insert.errors, null);
  assert.equal(insert.new.id, inserted[0].id);
  assert.equal(insert.new.user_id, a.id);
  assert.equal(insert.new.content, "from A");
  assert.equal(insert.new.created_at, inserted[0].created_at);
  assert.equal(insert.new.client_id, clientId);

  const { error: deleteError } = await a.client
    .from("clipboard_history")
    .delete()
    .eq("id", inserted[0].id);
  assert.equal(deleteError, null);
  await b.client.from("clipboard_history").delete().eq("user_id", b.id);

  await waitFor(() => own.length >= 2, 5000, "A's DELETE");
  assert.equal(own[1].eventType, "DELETE");
  assert.equal(own[1].old.id, inserted[0].id);
  assert.deepEqual(own[1].new, {});

  await waitFor(() => bOwn.length >= 2, 5000, "B's events");
  // Whatever of B's could still come to A has had time to arrive.
  await sleep(500);
  assert.deepEqual(
    own.map((e) => e.eventType),
    ["INSERT", "DELETE"],
  );
  assert.deepEqual(forged, [], "a filter on another user's id gets nothing");
  // B's changes were sent: to B.
  assert.deepEqual(
    bOwn.map((e) => e.eventType),
    ["INSERT", "DELETE"],
  );
  assert.equal(bOwn[0].new.content, "from B");
});
