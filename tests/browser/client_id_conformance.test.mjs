// Inserting clips by client-made id against the official JavaScript client: @supabase/supabase-js
// (pinned in tests/browser/package-lock.json) upserts with onConflict "client_id" and
// ignoreDuplicates, which must store each client id once and answer with only the rows it stored,
// and reads them back with an `in` filter. The requests the client sends are recorded and checked
// (and printed), since the program sends the same ones.
//
// Run by CTest (tests/CMakeLists.txt) with the local_stack fixture ($VANTREL_STACK_DIR/stack.env).

import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { before, test } from "node:test";

import { createClient } from "@supabase/supabase-js";

import { readStackEnv } from "./stack_env.mjs";

const env = readStackEnv();
const columns = "id,content,created_at,client_id";

// The REST requests a client sent: method, address, Prefer header and body (no token).
const sent = [];
async function recordingFetch(input, init = {}) {
  const url = new URL(typeof input === "string" ? input : input.url);
  if (url.pathname.startsWith("/rest/v1/")) {
    sent.push({
      method: init.method ?? "GET",
      url,
      prefer: new Headers(init.headers).get("Prefer"),
      body: init.body,
    });
  }
  return fetch(input, init);
}

// A signed-in client of a new user of its own.
async function signedInClient() {
  const client = createClient(env.SUPABASE_URL, env.SUPABASE_ANON_KEY, {
    auth: { persistSession: false, autoRefreshToken: false },
    global: { fetch: recordingFetch },
  });
  const { data, error } = await client.auth.signUp({
    email: `cid-${randomUUID()}@example.com`,
    password: `pw-${randomUUID()}`,
  });
  assert.equal(error, null);
  assert.ok(data.session, "the stack confirms sign-ups at once");
  return { client, id: data.user.id };
}

const clip = (user, content, clientId) => ({ user_id: user.id, content, client_id: clientId });

async function upsert(user, rows) {
  const { data, error, status } = await user.client
    .from("clipboard_history")
    .upsert(rows, { onConflict: "client_id", ignoreDuplicates: true })
    .select(columns);
  assert.equal(error, null);
  assert.equal(status, 201);
  return data;
}

let a, b;

before(async () => {
  a = await signedInClient();
  b = await signedInClient();
});

test("upsert with ignoreDuplicates stores each client id once, returns only new rows", async () => {
  const ids = [randomUUID(), randomUUID(), randomUUID()];
  sent.length = 0;
  const first = await upsert(a, [clip(a, "first", ids[0]), clip(a, "second", ids[1])]);

  // The request, as the program must send it too.
  assert.equal(sent.length, 1);
  const request = sent[0];
  console.log(
    `supabase-js sent: ${request.method} ${request.url.pathname}${request.url.search}\n` +
      `  Prefer: ${request.prefer}\n  body: ${request.body}`,
  );
  assert.equal(request.method, "POST");
  assert.equal(request.url.pathname, "/rest/v1/clipboard_history");
  assert.equal(request.url.searchParams.get("on_conflict"), "client_id");
  assert.equal(request.url.searchParams.get("select"), columns);
  assert.equal(request.url.searchParams.get("columns"), '"user_id","content","client_id"');
  assert.deepEqual(
    request.prefer.split(",").map((p) => p.trim()).sort(),
    ["resolution=ignore-duplicates", "return=representation"],
  );
  assert.ok(Array.isArray(JSON.parse(request.body)));

  // Only the selected columns, the server's id and time, in the body's order.
  assert.deepEqual(
    first.map((r) => [r.content, r.client_id]),
    [
      ["first", ids[0]],
      ["second", ids[1]],
    ],
  );
  for (const row of first) {
    assert.deepEqual(Object.keys(row).sort(), columns.split(",").sort());
    assert.equal(typeof row.id, "number");
    assert.ok(!Number.isNaN(Date.parse(row.created_at)));
  }

  // Sent again, as after a lost answer: nothing stored, nothing returned.
  assert.deepEqual(await upsert(a, [clip(a, "first", ids[0]), clip(a, "second", ids[1])]), []);
  // A mix: only the new one.
  const mixed = await upsert(a, [clip(a, "third", ids[2]), clip(a, "first again", ids[0])]);
  assert.deepEqual(
    mixed.map((r) => [r.content, r.client_id]),
    [["third", ids[2]]],
  );

  // Read back by client id: one row per id, as first stored.
  sent.length = 0;
  const { data: back, error } = await a.client
    .from("clipboard_history")
    .select(columns)
    .in("client_id", ids)
    .order("id");
  assert.equal(error, null);
  console.log(`supabase-js sent: ${sent[0].method} ${sent[0].url.pathname}${sent[0].url.search}`);
  assert.deepEqual(
    back.map((r) => [r.content, r.client_id]),
    [
      ["first", ids[0]],
      ["second", ids[1]],
      ["third", ids[2]],
    ],
  );
  assert.deepEqual(
    back.map((r) => r.id),
    [...first, ...mixed].map((r) => r.id),
  );
  const { count } = await a.client
    .from("clipboard_history")
    .select("id", { count: "exact", head: true })
    .eq("user_id", a.id);
  assert.equal(count, 3);
});

test("another user's clip with a stored client id is neither stored nor answered", async () => {
  const id = randomUUID();
  assert.equal((await upsert(a, [clip(a, "A's", id)])).length, 1);
  assert.deepEqual(await upsert(b, [clip(b, "B's", id)]), []);
  const { data, error } = await b.client
    .from("clipboard_history")
    .select(columns)
    .in("client_id", [id]);
  assert.equal(error, null);
  assert.deepEqual(data, []);
});
