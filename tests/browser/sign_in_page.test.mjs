// The web sign-in page (web/) in a real browser: Debian's headless Chromium, driven by
// playwright-core. The page is opened as the program opens it, LOGIN_PAGE_URL with
// "?redirect_port=<port>&state=<state>", and must send the browser to a listener on
// 127.0.0.1:<port> with the state and the session's tokens. Against the local stack ($VANTREL_STACK_DIR/stack.env), and against a
// stand-in hosted project: copies of web/ on a static server of the test's own, each configured by
// its config.js. Screenshots go to $VANTREL_TEST_OUTPUT_DIR.
//
// Run by CTest (tests/CMakeLists.txt) with the local_stack fixture; playwright-core comes from
// tests/browser/package-lock.json (scripts/install-deps.sh installs it).

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes, randomUUID } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { launchChromium } from "./chromium.mjs";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../web");
const outputDir = process.env.VANTREL_TEST_OUTPUT_DIR || path.join(os.tmpdir(), "vantrel-web-test");

const WRONG_CREDENTIALS = "Wrong e-mail address or password.";
const ALREADY_REGISTERED = 'This e-mail address is already registered: use "Sign in" instead.';
const BAD_PORT = /^This sign-in address is not valid: redirect_port must be a whole number/;
const BAD_STATE = /^This sign-in address is not valid: its state must be given once/;

function readStackEnv() {
  const dir = process.env.VANTREL_STACK_DIR;
  assert.ok(dir, "VANTREL_STACK_DIR is not set");
  const values = {};
  for (const line of fs.readFileSync(path.join(dir, "stack.env"), "utf8").split("\n")) {
    const eq = line.indexOf("=");
    if (!line.startsWith("#") && eq > 0) values[line.slice(0, eq)] = line.slice(eq + 1).trim();
  }
  for (const key of ["SUPABASE_URL", "SUPABASE_ANON_KEY", "LOGIN_PAGE_URL"]) {
    assert.ok(values[key], `stack.env lacks ${key}`);
  }
  return values;
}

function within(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: nothing within ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server.address().port));
  });
}

// The program's side: a listener on a free loopback port that takes one connection, closes its
// listening socket at once (as the program's does) and answers the one request on it.
async function oneShotListener() {
  let deliver;
  const listener = { connections: 0, received: new Promise((resolve) => (deliver = resolve)) };
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html", Connection: "close" });
    res.end("<h1>Authentication Successful!</h1>");
    deliver({ target: req.url, headers: req.headers });
  });
  server.on("connection", () => {
    listener.connections += 1;
    server.close();
  });
  listener.port = await listen(server);
  listener.close = () => server.close();
  servers.push(server);
  return listener;
}

// A loopback port that nothing listens on.
async function closedPort() {
  const server = http.createServer();
  const port = await listen(server);
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Static hosting as any web host does it: files only, index.html for a directory, no headers
// of the page's own.
function staticHost(root) {
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
  return http.createServer((req, res) => {
    let file = path.join(
      root,
      path.normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)),
    );
    if (file.endsWith(path.sep)) file = path.join(file, "index.html");
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || req.method !== "GET") {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": types[path.extname(file)] || "application/octet-stream" });
    res.end(fs.readFileSync(file));
  });
}

// config.js as a user fills it in.
function configJs(url, key) {
  return `const SUPABASE_URL = "${url}";\nconst SUPABASE_ANON_KEY = "${key}";\n`;
}

// A stand-in for a hosted Supabase project's Auth, with the answers of one that asks new users
// to confirm their e-mail address. It records every request but the CORS preflights.
const HOSTED_KEY = "hosted-anon-key";
const HOSTED_ACCESS_TOKEN = "hosted.access+token/=&?#é";
const HOSTED_REFRESH_TOKEN = "refresh+token/=&x";
function hostedProject(requests) {
  return http.createServer((req, res) => {
    const cors = {
      "Access-Control-Allow-Origin": "*",
      "Access-Control-Allow-Headers": "apikey, authorization, content-type, x-client-info",
      "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
    };
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors).end();
      return;
    }
    let raw = "";
    req.on("data", (chunk) => (raw += chunk));
    req.on("end", () => {
      const body = JSON.parse(raw || "{}");
      requests.push({ method: req.method, target: req.url, apikey: req.headers.apikey, body });
      const answer = (status, json) => {
        res.writeHead(status, { ...cors, "Content-Type": "application/json" });
        res.end(JSON.stringify(json));
      };
      if (req.url === "/auth/v1/signup") {
        return answer(200, {
          id: randomUUID(),
          aud: "authenticated",
          role: "",
          email: body.email,
          confirmation_sent_at: new Date().toISOString(),
          identities: [],
        });
      }
      if (
        req.url === "/auth/v1/token?grant_type=password" &&
        body.email === "unconfirmed@example.com"
      ) {
        return answer(400, {
          code: 400,
          error_code: "email_not_confirmed",
          msg: "Email not confirmed",
        });
      }
      if (req.url === "/auth/v1/token?grant_type=password" && body.password === "hosted password") {
        return answer(200, {
          access_token: HOSTED_ACCESS_TOKEN,
          token_type: "bearer",
          expires_in: 3600,
          refresh_token: HOSTED_REFRESH_TOKEN,
          user: { id: randomUUID(), email: body.email },
        });
      }
      answer(400, {
        code: 400,
        error_code: "invalid_credentials",
        msg: "Invalid login credentials",
      });
    });
  });
}

// The program's callback listener serving the sign-in page itself for a project
// (served_page_probe): nextLine() gives its output lines, "address <url>" first, then
// "callback <token> <refresh token>".
function servedPage(supabaseUrl, anonKey) {
  const probe = spawn(process.env.VANTREL_SERVED_PAGE_PROBE, [], {
    env: {
      ...process.env,
      VANTREL_PROBE_SUPABASE_URL: supabaseUrl,
      VANTREL_PROBE_ANON_KEY: anonKey,
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = [];
  let lineArrived = () => {};
  createInterface({ input: probe.stdout }).on("line", (line) => {
    lines.push(line);
    lineArrived();
  });
  const nextLine = (what) =>
    within(
      new Promise((resolve) => {
        const check = () => {
          if (!lines.length) {
            lineArrived = check;
            return;
          }
          lineArrived = () => {};
          resolve(lines.shift());
        };
        check();
      }),
      15000,
      what,
    );
  return { nextLine, kill: () => probe.kill() };
}

let stack;
let browser;
let context;
const consoleLines = [];
const pageErrors = [];
const secrets = new Set();
const servers = [];
let workDir;
let accountEmail; // made by the first test, used by the later ones
const ACCOUNT_PASSWORD = "web page password 1";

async function openPage(address) {
  const page = await context.newPage();
  page.on("console", (message) => consoleLines.push(message.text()));
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  await page.goto(address);
  return page;
}

// Waits for the page's answer after a click: a message other than the "...ing" one it shows
// while the request runs.
async function answerOf(page) {
  await page.waitForFunction(
    () => {
      const text = document.getElementById("message").textContent;
      return text && !text.endsWith("...");
    },
    null,
    { timeout: 10000 },
  );
  return (await page.locator("#message").textContent()).trim();
}

async function getUser(token) {
  const response = await fetch(`${stack.SUPABASE_URL}/auth/v1/user`, {
    headers: { apikey: stack.SUPABASE_ANON_KEY, Authorization: `Bearer ${token}` },
  });
  return { status: response.status, body: await response.json() };
}

// A state as the program makes one: 128 random bits in base64url.
function newState() {
  return randomBytes(16).toString("base64url");
}

function callbackParams(callback, state) {
  // The state as given (first) or none, then the two tokens, as the page writes them.
  const prefix = state === undefined ? "" : `state=${state}&`;
  assert.ok(callback.target.startsWith(`/callback?${prefix}token=`), callback.target);
  assert.match(callback.target.slice(10 + prefix.length), /^token=[^&]+&refresh_token=[^&]+$/);
  const params = new URL(callback.target, "http://127.0.0.1").searchParams;
  return { token: params.get("token"), refresh: params.get("refresh_token") };
}

describe("the web sign-in page in headless Chromium", () => {
  before(async () => {
    stack = readStackEnv();
    fs.mkdirSync(outputDir, { recursive: true });
    workDir = fs.mkdtempSync(path.join(os.tmpdir(), "vantrel-web-test-"));
    fs.mkdirSync(path.join(workDir, "home"));
    // A failure to start the browser fails the test: there is no other way to check the page.
    browser = await launchChromium(path.join(workDir, "home"));
    context = await browser.newContext();
    context.setDefaultTimeout(10000);
  });

  after(async () => {
    await browser?.close();
    for (const server of servers) {
      server.close();
      server.closeAllConnections();
    }
    if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
  });

  test("creating an account, then signing in, hands the listener tokens the stack accepts", async () => {
    const email = `web-${randomUUID().slice(0, 8)}@example.com`;
    const password = ACCOUNT_PASSWORD;
    secrets.add(password);

    const first = await oneShotListener();
    const firstState = newState();
    const page = await openPage(
      `${stack.LOGIN_PAGE_URL}?redirect_port=${first.port}&state=${firstState}`,
    );
    await page.fill("#email", email);
    await page.fill("#password", password);
    await page.screenshot({ path: path.join(outputDir, "sign-in-page.png") });
    await page.click("#create-account");
    const created = await within(first.received, 15000, "the callback after creating an account");
    assert.equal(first.connections, 1);
    assert.equal(created.headers.host, `127.0.0.1:${first.port}`);
    assert.equal(created.headers.referer, undefined);
    const session = callbackParams(created, firstState);
    secrets.add(session.token).add(session.refresh);
    const user = await getUser(session.token);
    assert.equal(user.status, 200);
    assert.equal(user.body.email, email);

    // The refresh token is the session's own: the stack exchanges it for a new pair.
    const refreshed = await fetch(`${stack.SUPABASE_URL}/auth/v1/token?grant_type=refresh_token`, {
      method: "POST",
      headers: { apikey: stack.SUPABASE_ANON_KEY, "Content-Type": "application/json" },
      body: JSON.stringify({ refresh_token: session.refresh }),
    });
    assert.equal(refreshed.status, 200);

    // Signing in again, with Enter in the password field, gives a session of the same user.
    const second = await oneShotListener();
    const secondState = newState() + "-_" + newState(); // longer than the program's
    const again = await openPage(
      `${stack.LOGIN_PAGE_URL}?redirect_port=${second.port}&state=${secondState}`,
    );
    await again.fill("#email", email);
    await again.fill("#password", password);
    await again.press("#password", "Enter");
    const signedIn = callbackParams(
      await within(second.received, 15000, "the callback after signing in"),
      secondState,
    );
    secrets.add(signedIn.token).add(signedIn.refresh);
    assert.notEqual(signedIn.token, session.token);
    const sameUser = await getUser(signedIn.token);
    assert.equal(sameUser.status, 200);
    assert.equal(sameUser.body.id, user.body.id);

    // Nothing was kept in the browser: back on the page's origin in the same tabs, the storage
    // is empty.
    for (const tab of [page, again]) {
      await tab.goto(stack.LOGIN_PAGE_URL);
      assert.deepEqual(
        await tab.evaluate(() => [localStorage.length, sessionStorage.length]),
        [0, 0],
      );
      await tab.close();
    }
    assert.deepEqual(await context.cookies(), []);

    accountEmail = email;
  });

  test("refused sign-ins and sign-ups show a message and redirect nowhere", async () => {
    const email = accountEmail;
    assert.ok(email, "needs the account of the first test");
    const listener = await oneShotListener();
    const page = await openPage(`${stack.LOGIN_PAGE_URL}?redirect_port=${listener.port}`);
    const address = page.url();
    const cases = [
      {
        what: "wrong password",
        button: "#sign-in",
        email,
        password: "not the password",
        message: WRONG_CREDENTIALS,
      },
      {
        what: "unknown e-mail",
        button: "#sign-in",
        email: "nobody@example.com",
        password: "whatever 1",
        message: WRONG_CREDENTIALS,
      },
      {
        what: "already registered",
        button: "#create-account",
        email,
        password: "another password 1",
        message: ALREADY_REGISTERED,
      },
      {
        what: "weak password",
        button: "#create-account",
        email: `weak-${randomUUID().slice(0, 8)}@example.com`,
        password: "12345",
        message: "Choose a stronger password. Password should be at least 6 characters.",
      },
      {
        what: "empty fields",
        button: "#sign-in",
        email: "",
        password: "",
        message: "Enter your e-mail address and a password.",
      },
    ];
    for (const c of cases) {
      secrets.add(c.password);
      await page.fill("#email", c.email);
      await page.fill("#password", c.password);
      await page.click(c.button);
      assert.equal(await answerOf(page), c.message, c.what);
      assert.ok(await page.isEnabled("#sign-in"), `${c.what}: the form stays usable`);
      if (c.what === "wrong password") {
        await page.screenshot({ path: path.join(outputDir, "sign-in-page-wrong-password.png") });
      }
      await page.evaluate(() => (document.getElementById("message").textContent = ""));
    }
    assert.equal(page.url(), address);
    assert.equal(listener.connections, 0);
    assert.deepEqual(
      await page.evaluate(() => [localStorage.length, sessionStorage.length]),
      [0, 0],
    );
    listener.close();
    await page.close();
  });

  test("redirect_port: a port from 1 to 65535 or none; anything else is refused", async () => {
    const cases = [
      ["1", true],
      ["65535", true],
      ["0", false],
      ["65536", false],
      ["99999", false],
      ["abc", false],
      ["", false],
      ["80.5", false],
      ["-80", false],
      ["+80", false],
      ["0080", false],
      [" 80", false],
      ["8080&redirect_port=8081", false],
    ];
    const page = await openPage("about:blank");
    let requests = [];
    page.on("request", (request) => requests.push(request.url()));
    for (const [value, accepted] of cases) {
      await page.goto(`${stack.LOGIN_PAGE_URL}?redirect_port=${value}`);
      requests = [];
      if (accepted) {
        assert.ok(await page.isEnabled("#sign-in"), `"${value}" is accepted`);
        assert.equal(await page.locator("#message").textContent(), "", `"${value}"`);
        continue;
      }
      assert.match(await page.locator("#message").textContent(), BAD_PORT, `"${value}"`);
      assert.ok(await page.isDisabled("#sign-in"), `"${value}": no sign-in`);
      assert.ok(await page.isDisabled("#create-account"), `"${value}": no sign-up`);
    }
    // Even a submission that gets past the disabled buttons, which no script handles here, goes
    // nowhere: the page's policy forbids sending the form.
    await page.locator("#sign-in-form").evaluate((form) => form.requestSubmit());
    await page.waitForTimeout(200);
    assert.deepEqual(requests, []);
    await page.close();

    // None at all: the program's default port. The browser's request to it is caught here and
    // never reaches the port.
    let caught;
    await context.route("http://127.0.0.1:9999/**", (route) => {
      caught = route.request().url();
      return route.fulfill({ status: 200, contentType: "text/html", body: "caught" });
    });
    const defaultPort = await openPage(stack.LOGIN_PAGE_URL);
    await defaultPort.fill("#email", accountEmail);
    await defaultPort.fill("#password", ACCOUNT_PASSWORD);
    await defaultPort.click("#sign-in");
    await defaultPort.waitForURL(/^http:\/\/127\.0\.0\.1:9999\/callback\?/, { timeout: 15000 });
    await context.unroute("http://127.0.0.1:9999/**");
    assert.match(caught, /^http:\/\/127\.0\.0\.1:9999\/callback\?token=[^&]+&refresh_token=[^&]+$/);
    secrets.add(new URL(caught).searchParams.get("token"));
    await defaultPort.close();
  });

  test("state: one of 22 to 128 base64url characters is echoed; anything else is refused", async () => {
    assert.ok(accountEmail, "needs the account of the first test");
    const long = "A".repeat(128);
    const accepted = ["A".repeat(22), long, "-_" + newState(), newState()];
    const refused = [
      ["empty", ""],
      ["21 characters", "A".repeat(21)],
      ["129 characters", "A".repeat(129)],
      ["padding", newState() + "=="],
      ["plus sign", newState().slice(0, 21) + "%2B"],
      ["slash", newState().slice(0, 21) + "%2F"],
      ["blank", newState().slice(0, 21) + "+"],
      ["quotation mark", newState() + "%22"],
      ["non-ASCII letter", newState() + "%C3%A9"],
      ["two states", `${newState()}&state=${newState()}`],
      ["the same state twice", `${long}&state=${long}`],
    ];
    const listener = await oneShotListener();
    const page = await openPage("about:blank");
    let requests = [];
    page.on("request", (request) => requests.push(request.url()));
    for (const [what, value] of refused) {
      await page.goto(`${stack.LOGIN_PAGE_URL}?redirect_port=${listener.port}&state=${value}`);
      requests = [];
      assert.match(await page.locator("#message").textContent(), BAD_STATE, what);
      assert.ok(await page.isDisabled("#sign-in"), `${what}: no sign-in`);
      assert.ok(await page.isDisabled("#create-account"), `${what}: no sign-up`);
      await page.locator("#sign-in-form").evaluate((form) => form.requestSubmit());
      await page.waitForTimeout(50);
      assert.deepEqual(requests, [], `${what}: nothing sent`);
    }
    await page.screenshot({ path: path.join(outputDir, "sign-in-page-bad-state.png") });
    for (const value of accepted) {
      await page.goto(`${stack.LOGIN_PAGE_URL}?state=${value}&redirect_port=${listener.port}`);
      assert.ok(await page.isEnabled("#sign-in"), `"${value}" is accepted`);
      assert.equal(await page.locator("#message").textContent(), "", `"${value}"`);
    }
    assert.equal(listener.connections, 0);

    // The last one accepted, whatever its place in the page's address, comes back first.
    const state = accepted.at(-1);
    await page.fill("#email", accountEmail);
    await page.fill("#password", ACCOUNT_PASSWORD);
    await page.click("#sign-in");
    const session = callbackParams(
      await within(listener.received, 15000, "the callback with a state"),
      state,
    );
    secrets.add(session.token).add(session.refresh);
    assert.equal((await getUser(session.token)).status, 200);
    await page.close();
  });

  test("a copy on a static host signs in to the project its config.js names", async () => {
    const requests = [];
    const project = hostedProject(requests);
    servers.push(project);
    const projectPort = await listen(project);
    const sites = {
      hosted: configJs(`http://127.0.0.1:${projectPort}/`, HOSTED_KEY),
      unreachable: configJs(`http://127.0.0.1:${await closedPort()}`, HOSTED_KEY),
      unconfigured: null, // config.js as shipped
    };
    const root = path.join(workDir, "static");
    for (const [site, config] of Object.entries(sites)) {
      fs.cpSync(webDir, path.join(root, site), { recursive: true });
      if (config !== null) fs.writeFileSync(path.join(root, site, "config.js"), config);
    }
    const host = staticHost(root);
    servers.push(host);
    const hostPort = await listen(host);
    const siteAddress = (site, port) =>
      `http://127.0.0.1:${hostPort}/${site}/?redirect_port=${port}`;

    // As shipped, the page asks to be set up and sends nothing.
    const listener = await oneShotListener();
    const unconfigured = await openPage(siteAddress("unconfigured", listener.port));
    assert.match(
      await unconfigured.locator("#message").textContent(),
      /^This page is not set up yet: .*config\.js\.$/,
    );
    assert.ok(await unconfigured.isDisabled("#sign-in"));
    await unconfigured.close();

    const unreachable = await openPage(siteAddress("unreachable", listener.port));
    await unreachable.fill("#email", "user@example.com");
    await unreachable.fill("#password", "hosted password");
    await unreachable.click("#sign-in");
    assert.match(
      await answerOf(unreachable),
      /^Cannot reach the sign-in server \(127\.0\.0\.1:\d+\)\. /,
    );
    await unreachable.close();

    // The confirmation link's landing, with a session or an error in the fragment: a message,
    // the fragment gone from the address, and nothing sent.
    const landing = await openPage(
      `${siteAddress("hosted", listener.port)}` +
        "#access_token=confirmation.token&refresh_token=confirmation.refresh&type=signup",
    );
    assert.equal(
      await landing.locator("#message").textContent(),
      "Your e-mail address is confirmed. Sign in to continue.",
    );
    assert.equal(landing.url(), siteAddress("hosted", listener.port));
    secrets.add("confirmation.token").add("confirmation.refresh");
    await landing.goto(
      `${siteAddress("hosted", listener.port)}` +
        "#error=access_denied&error_code=otp_expired&error_description=Email+link+is+invalid+or+has+expired",
    );
    await landing.reload(); // a change of the fragment alone does not load the page again
    assert.equal(
      await landing.locator("#message").textContent(),
      "The confirmation link did not work: Email link is invalid or has expired",
    );
    assert.equal(landing.url(), siteAddress("hosted", listener.port));
    await landing.close();

    const page = await openPage(siteAddress("hosted", listener.port));
    assert.match(
      await page.locator("#project").textContent(),
      new RegExp(`127\\.0\\.0\\.1:${projectPort}`),
    );
    // A project that asks for e-mail confirmation: the sign-up says so and goes nowhere.
    await page.fill("#email", "new@example.com");
    await page.fill("#password", "hosted password");
    await page.click("#create-account");
    assert.equal(
      await answerOf(page),
      "Account created. Confirm your e-mail address with the link sent to new@example.com, then sign in here.",
    );
    await page.fill("#email", "unconfirmed@example.com");
    await page.click("#sign-in");
    assert.match(await answerOf(page), /^Your e-mail address is not confirmed yet/);
    assert.equal(listener.connections, 0);

    await page.fill("#email", "user@example.com");
    await page.click("#sign-in");
    const callback = await within(listener.received, 15000, "the callback from the hosted copy");
    // Opened without a state, as before there was one: no state in the callback either. Both
    // tokens percent-encoded, whatever characters they hold.
    assert.equal(
      callback.target,
      `/callback?token=${encodeURIComponent(HOSTED_ACCESS_TOKEN)}` +
        `&refresh_token=${encodeURIComponent(HOSTED_REFRESH_TOKEN)}`,
    );
    assert.deepEqual(callbackParams(callback), {
      token: HOSTED_ACCESS_TOKEN,
      refresh: HOSTED_REFRESH_TOKEN,
    });
    // The meta tag alone keeps the page's address out of the callback request.
    assert.equal(callback.headers.referer, undefined);
    secrets.add(HOSTED_ACCESS_TOKEN).add(HOSTED_REFRESH_TOKEN);

    assert.deepEqual(
      requests.map((r) => [r.method, r.target, r.apikey]),
      [
        ["POST", "/auth/v1/signup", HOSTED_KEY],
        ["POST", "/auth/v1/token?grant_type=password", HOSTED_KEY],
        ["POST", "/auth/v1/token?grant_type=password", HOSTED_KEY],
      ],
    );
    assert.deepEqual(requests[2].body, { email: "user@example.com", password: "hosted password" });
    await page.close();
  });

  test("the page the program serves itself signs in to the program's project", async () => {
    const requests = [];
    const project = hostedProject(requests);
    servers.push(project);
    const projectPort = await listen(project);
    // Another server, to show that the page reaches the project alone.
    const elsewhere = hostedProject([]);
    servers.push(elsewhere);
    const elsewherePort = await listen(elsewhere);

    const probe = servedPage(`http://127.0.0.1:${projectPort}`, HOSTED_KEY);
    try {
      const address = (await probe.nextLine("the served page's address")).replace(/^address /, "");
      assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/\?state=[A-Za-z0-9_-]{22}$/);
      const state = new URL(address).searchParams.get("state");
      secrets.add(state);
      const page = await openPage(address);
      assert.match(
        await page.locator("#project").textContent(),
        new RegExp(`127\\.0\\.0\\.1:${projectPort}`),
      );
      // The page may reach the project and nothing else.
      const blocked = await page.evaluate(
        (url) => fetch(url, { method: "POST" }).then(() => "reached", () => "blocked"),
        `http://127.0.0.1:${elsewherePort}/auth/v1/token?grant_type=password`,
      );
      assert.equal(blocked, "blocked");
      await page.fill("#email", "user@example.com");
      await page.fill("#password", "hosted password");
      await page.screenshot({ path: path.join(outputDir, "served-sign-in-page.png") });
      await page.click("#sign-in");
      const got = (
        await probe.nextLine("the program's callback").catch((error) => {
          throw new Error(`${error.message}; the page is at ${page.url()}`);
        })
      ).split(" ");
      assert.deepEqual(got.slice(1).map(decodeURIComponent), [
        HOSTED_ACCESS_TOKEN,
        HOSTED_REFRESH_TOKEN,
      ]);
      secrets.add(HOSTED_ACCESS_TOKEN).add(HOSTED_REFRESH_TOKEN);
      await page.waitForURL(/\/callback\?/);
      assert.match(await page.content(), /Authentication Successful!/);
      assert.deepEqual(
        requests.map((r) => [r.method, r.target, r.apikey]),
        [["POST", "/auth/v1/token?grant_type=password", HOSTED_KEY]],
      );
      await page.close();
    } finally {
      probe.kill();
    }
  });

  // The program's own page against the local stack: another origin (the listener's port), so the
  // page's calls to the stack's Auth pass only with CORS, as on a hosted project.
  test("the page the program serves itself signs in to the local stack, another origin", async () => {
    const probe = servedPage(stack.SUPABASE_URL, stack.SUPABASE_ANON_KEY);
    try {
      const address = (await probe.nextLine("the served page's address")).replace(/^address /, "");
      secrets.add(new URL(address).searchParams.get("state"));
      assert.notEqual(new URL(address).origin, new URL(stack.SUPABASE_URL).origin);
      const page = await openPage(address);
      await page.fill("#email", accountEmail);
      await page.fill("#password", ACCOUNT_PASSWORD);
      await page.click("#sign-in");
      const got = (
        await probe.nextLine("the program's callback").catch(async (error) => {
          const shown = await page.locator("#message").textContent();
          throw new Error(`${error.message}; the page says: ${shown}`);
        })
      ).split(" ");
      const [token, refresh] = got.slice(1).map(decodeURIComponent);
      secrets.add(token).add(refresh);
      const user = await getUser(token);
      assert.equal(user.status, 200);
      assert.equal(user.body.email, accountEmail);
      await page.waitForURL(/\/callback\?/);
      await page.close();
    } finally {
      probe.kill();
    }
  });

  test("nothing secret reached the console, and no script failed", () => {
    assert.deepEqual(pageErrors, []);
    for (const line of consoleLines) {
      for (const secret of secrets) {
        if (secret) assert.ok(!line.includes(secret), `the console shows a secret: ${line}`);
      }
    }
  });
});
