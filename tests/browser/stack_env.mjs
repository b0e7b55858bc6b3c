// The local stack's settings for the tests that use the official JavaScript client: the
// KEY=value lines of $VANTREL_STACK_DIR/stack.env (the CTest fixture local_stack writes it).

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

export function readStackEnv() {
  const dir = process.env.VANTREL_STACK_DIR;
  assert.ok(dir, "VANTREL_STACK_DIR is not set");
  const values = {};
  for (const line of fs.readFileSync(path.join(dir, "stack.env"), "utf8").split("\n")) {
    const eq = line.indexOf("=");
    if (!line.startsWith("#") && eq > 0) values[line.slice(0, eq)] = line.slice(eq + 1).trim();
  }
  for (const key of ["SUPABASE_URL", "SUPABASE_ANON_KEY"]) {
    assert.ok(values[key], `stack.env lacks ${key}`);
  }
  return values;
}
