// The database side of end-to-end encryption against the official JavaScript client
// (@supabase/supabase-js, pinned in tests/browser/package-lock.json): the key row in
// clipboard_keys, written by an upsert on user_id and reachable by its owner only; sealed clips in
// clipboard_history.sealed, which travel as `\x<hex>` and come back byte for byte over REST and
// Realtime, within the bounds of the table's checks; and clipboard_history_reseal, which seals and
// opens a user's own clips in place. The key row's requests are printed and checked, since the
// program sends the same ones.
//
// Run by CTest (tests/CMakeLists.txt) with the local_stack fixture ($VANTREL_STACK_DIR/stack.env).

import assert from "node:assert/strict";
import { randomBytes, randomUUID } from "node:crypto";
import { after, before, test } from "node:test";

import { createClient } from "@supabase/supabase-js";
import WebSocket from "ws";

import { readStackEnv } from "./stack_env.mjs";

const env = readStackEnv();
const clients = [];

// The REST requests the clients sent: method, address, Prefer header (no token, no body).
const sent = [];
async function recordingFetch(input, init = {}) {
  const url = new URL(typeof input === "string" ? input : input.url);
  if (url.pathname.startsWith("/rest/v1/")) {
    const prefer = new Headers(init.headers).get("Prefer");
    sent.push({ method: init.method ?? "GET", url, prefer });
  }
  return fetch(input, init);
}

function newClient() {
  const client = createClient(env.SUPABASE_URL, env.SUPABASE_ANON_KEY, {
    auth: { persistSession: false, autoRefreshToken: false },
    global: { fetch: recordingFetch },
    realtime: { transport: WebSocket },
  });
  clients.push(client);
  return client;
}

// A signed-in client of a new user of its own.
async function signedInClient() {
  const client = newClient();
  const { data, error } = await client.auth.signUp({
    email: `e2e-${randomUUID()}@example.com`,
    password: `pw-${randomUUID()}`,
  });
  assert.equal(error, null);
  assert.ok(data.session, "the stack confirms sign-ups at once");
  await client.realtime.setAuth(data.session.access_token);
  return { client, id: data.user.id };
}

const hex = (bytes) => `\\x${Buffer.from(bytes).toString("hex")}`;

// A key row as the program writes it; `wrap` varies the wrapped key and salt.
function keyRow(user, keyId, wrap) {
  return {
    user_id: user.id,
    key_id: keyId,
    wrapped_key: hex(Buffer.alloc(72, wrap)),
    salt: hex(Buffer.alloc(16, wrap + 1)),
    ops_limit: 3,
    mem_limit: 268435456,
  };
}

async function upsertKey(user, row) {
  return user.client.from("clipboard_keys").upsert(row, { onConflict: "user_id" }).select();
}

// Inserts clips as the program does (by client id) and returns the stored rows.
async function insertClips(user, clips) {
  const { data, error, status } = await user.client
    .from("clipboard_history")
    .upsert(
      clips.map((c) => ({ user_id: user.id, client_id: randomUUID(), ...c })),
      { onConflict: "client_id", ignoreDuplicates: true },
    )
    .select("id,content,sealed,created_at,client_id");
  assert.equal(error, null, error?.message);
  assert.equal(status, 201);
  return data;
}

async function rowsById(user, ids) {
  const { data, error } = await user.client
    .from("clipboard_history")
    .select("id,content,sealed,created_at,client_id")
    .in("id", ids)
    .order("id");
  assert.equal(error, null);
  return data;
}

async function reseal(user, rows) {
  return user.client.rpc("clipboard_history_reseal", { rows });
}

// A sealed clip's bytes: version 1, a key id, a nonce, then "ciphertext" and tag, `size` in all.
const sealedBytes = (size) => Buffer.concat([Buffer.from([1]), randomBytes(size - 1)]);
// The most a sealed clip may hold: 50,015 code points of 4 UTF-8 bytes, and 57 bytes of its own.
const maxSealed = 50015 * 4 + 57;

let a, b, anon;

before(async () => {
  a = await signedInClient();
  b = await signedInClient();
  anon = { client: newClient() };
});

after(async () => {
  for (const client of clients) await client.removeAllChannels();
});

test("each user upserts and reads only their own key row; another upsert re-wraps it", async () => {
  const keyId = randomUUID();
  sent.length = 0;
  const first = await upsertKey(a, keyRow(a, keyId, 1));
  assert.equal(first.error, null, first.error?.message);
  assert.equal(first.status, 201);

  // The request, as the program must send it too.
  assert.equal(sent.length, 1);
  const request = sent[0];
  console.log(
    `supabase-js sent: ${request.method} ${request.url.pathname}${request.url.search}\n` +
      `  Prefer: ${request.prefer}`,
  );
  assert.equal(request.method, "POST");
  assert.equal(request.url.pathname, "/rest/v1/clipboard_keys");
  assert.equal(request.url.searchParams.get("on_conflict"), "user_id");
  assert.ok(request.prefer.split(",").map((p) => p.trim()).includes("resolution=merge-duplicates"));

  const stored = first.data[0];
  assert.equal(stored.user_id, a.id);
  assert.equal(stored.key_id, keyId);
  assert.equal(stored.wrapped_key, hex(Buffer.alloc(72, 1)));
  assert.equal(stored.salt, hex(Buffer.alloc(16, 2)));
  assert.equal(stored.algorithm, "argon2id13-xchacha20poly1305");
  assert.equal((await upsertKey(b, keyRow(b, randomUUID(), 5))).error, null);

  // A new passphrase: the same key id, wrapped anew, over the same row, stamped by the server.
  const again = await upsertKey(a, { ...keyRow(a, keyId, 3), ops_limit: 4 });
  assert.equal(again.error, null, again.error?.message);
  assert.equal(again.data[0].wrapped_key, hex(Buffer.alloc(72, 3)));
  assert.equal(again.data[0].ops_limit, 4);
  assert.ok(Date.parse(again.data[0].updated_at) > Date.parse(stored.updated_at));

  // Each sees one row, its own, whatever it asks for.
  for (const [user, other] of [
    [a, b],
    [b, a],
  ]) {
    const { data, error } = await user.client.from("clipboard_keys").select("user_id");
    assert.equal(error, null);
    assert.deepEqual(data, [{ user_id: user.id }]);
    const { data: theirs } = await user.client
      .from("clipboard_keys")
      .select("user_id")
      .eq("user_id", other.id);
    assert.deepEqual(theirs, []);
  }
  const { data: aRow } = await a.client.from("clipboard_keys").select("wrapped_key,ops_limit");
  assert.deepEqual(aRow, [{ wrapped_key: hex(Buffer.alloc(72, 3)), ops_limit: 4 }]);
});

test("nobody writes or deletes another user's key row, nor replaces a key by another", async () => {
  const bBefore = (await b.client.from("clipboard_keys").select()).data;
  assert.equal(bBefore.length, 1);
  const bKey = bBefore[0].key_id;

  // A's upsert naming B's row: refused by the policies, whether it would insert or update.
  const forged = await upsertKey(a, keyRow(b, bKey, 9));
  assert.equal(forged.error?.code, "42501", JSON.stringify(forged.error));
  const { error: deleteError } = await a.client.from("clipboard_keys").delete().eq("user_id", b.id);
  assert.equal(deleteError, null);
  assert.deepEqual((await b.client.from("clipboard_keys").select()).data, bBefore);

  // Another key id over a stored key would leave clips sealed under it unreadable: refused, and
  // the stored key stays. Deleting the row first is the way to a new key.
  const replaced = await upsertKey(b, keyRow(b, randomUUID(), 8));
  assert.equal(replaced.error?.code, "23514", JSON.stringify(replaced.error));
  assert.deepEqual((await b.client.from("clipboard_keys").select()).data, bBefore);
  assert.equal((await b.client.from("clipboard_keys").delete().eq("user_id", b.id)).error, null);
  const newKey = randomUUID();
  const fresh = await upsertKey(b, keyRow(b, newKey, 8));
  assert.equal(fresh.error, null, fresh.error?.message);
  assert.equal(fresh.data[0].key_id, newKey);
});

test("the anon key reaches neither key rows nor sealed clips nor the reseal function", async () => {
  const { error: read } = await anon.client.from("clipboard_keys").select();
  assert.equal(read?.code, "42501", JSON.stringify(read));
  const { error: write } = await anon.client
    .from("clipboard_keys")
    .upsert(keyRow(a, randomUUID(), 1), { onConflict: "user_id" });
  assert.equal(write?.code, "42501", JSON.stringify(write));
  const { error: call } = await reseal(anon, []);
  assert.equal(call?.code, "42501", JSON.stringify(call));
  const { data: aKey } = await a.client.from("clipboard_keys").select("user_id");
  assert.deepEqual(aKey, [{ user_id: a.id }]);
});

test("a sealed clip comes back byte for byte, over REST and in its Realtime event", async () => {
  const events = [];
  const channel = a.client.channel("sealed").on(
    "postgres_changes",
    { event: "INSERT", schema: "public", table: "clipboard_history", filter: `user_id=eq.${a.id}` },
    (payload) => events.push(payload),
  );
  const state = await new Promise((resolve) =>
    channel.subscribe((s) => {
      if (s !== "CLOSED") resolve(s);
    }),
  );
  assert.equal(state, "SUBSCRIBED");

  // Every byte value, and the largest sealed clip there may be.
  const every = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
  const small = Buffer.concat([Buffer.from([1]), every]);
  const largest = sealedBytes(maxSealed);
  const stored = await insertClips(a, [
    { content: "", sealed: hex(small) },
    { content: "", sealed: hex(largest) },
  ]);
  assert.deepEqual(
    stored.map((r) => [r.content, r.sealed]),
    [
      ["", hex(small)],
      ["", hex(largest)],
    ],
  );
  const back = await rowsById(a, stored.map((r) => r.id));
  assert.deepEqual(back, stored);
  assert.deepEqual(Buffer.from(back[1].sealed.slice(2), "hex"), largest);

  const end = Date.now() + 5000;
  while (events.length < 2 && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(
    events.map((e) => [e.new.id, e.new.content, e.new.sealed]),
    stored.map((r) => [r.id, "", r.sealed]),
  );
  await a.client.removeChannel(channel);
});

test("the checks refuse what a sealed row must not hold", async (t) => {
  const cases = [
    [
      "one byte past the largest sealed clip",
      { content: "", sealed: hex(sealedBytes(maxSealed + 1)) },
    ],
    ["shorter than a sealed clip's own 57 bytes", { content: "", sealed: hex(sealedBytes(56)) }],
    ["a text beside a sealed clip", { content: "plain", sealed: hex(sealedBytes(80)) }],
    ["neither a text nor a sealed clip", { content: "" }],
  ];
  for (const [name, clip] of cases) {
    await t.test(name, async () => {
      const { error } = await a.client
        .from("clipboard_history")
        .insert({ user_id: a.id, ...clip });
      assert.equal(error?.code, "23514", JSON.stringify(error));
    });
  }
  const { data: fits } = await a.client
    .from("clipboard_history")
    .insert({ user_id: a.id, content: "", sealed: hex(sealedBytes(57)) })
    .select("sealed");
  assert.equal(fits.length, 1, "57 bytes, a sealed empty text, fit");
});

test("reseal seals and opens a user's own clips in place, and no one else's", async () => {
  const texts = ["first", "second \u00e9\u{1F600}", "third"];
  const plain = await insertClips(a, texts.map((content) => ({ content })));
  const [bClip] = await insertClips(b, [{ content: "B's clip" }]);
  const sealed = plain.map(() => hex(sealedBytes(90)));

  // B's row in A's batch: not A's to see, so not changed.
  const batch = plain.map((r, i) => ({ id: r.id, content: "", sealed: sealed[i] }));
  batch.push({ id: bClip.id, content: "", sealed: hex(sealedBytes(90)) });
  const sealing = await reseal(a, batch);
  assert.equal(sealing.error, null, sealing.error?.message);
  assert.equal(sealing.data, 3);
  const afterSealing = await rowsById(a, plain.map((r) => r.id));
  assert.deepEqual(
    afterSealing,
    plain.map((r, i) => ({ ...r, content: "", sealed: sealed[i] })),
    "only the text and the sealed clip change",
  );
  assert.deepEqual(await rowsById(b, [bClip.id]), [bClip]);

  // The same batch again, as after a restart part-way: nothing left to change.
  assert.equal((await reseal(a, batch)).data, 0);

  // A batch with one clip left empty and unsealed fails as a whole.
  const broken = plain.map((r, i) => ({
    id: r.id,
    content: i === 1 ? "" : texts[i],
    sealed: null,
  }));
  const refused = await reseal(a, broken);
  assert.equal(refused.error?.code, "23514", JSON.stringify(refused.error));
  assert.deepEqual(await rowsById(a, plain.map((r) => r.id)), afterSealing);

  // Opened again: the rows as first stored.
  const opening = await reseal(
    a,
    plain.map((r, i) => ({ id: r.id, content: texts[i], sealed: null })),
  );
  assert.equal(opening.error, null, opening.error?.message);
  assert.equal(opening.data, 3);
  assert.deepEqual(await rowsById(a, plain.map((r) => r.id)), plain);

  // B may not do it to A's rows either.
  assert.equal((await reseal(b, batch.slice(0, 3))).data, 0);
  assert.deepEqual(await rowsById(a, plain.map((r) => r.id)), plain);
});
