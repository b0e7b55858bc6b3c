// Vantrel Cloud's sign-in page. It signs the user in (or up) with Supabase Auth, for the project
// that config.js names, and hands the session to the desktop program's listener:
//   http://127.0.0.1:<redirect_port>/callback?state=<state>&token=<access token>
//     &refresh_token=<refresh token>
// The state is the one the program put into this page's address; the program takes no callback
// without it. The address is 127.0.0.1, not localhost, which may resolve to ::1 first, where
// another program could be listening.
// Nothing is kept: no storage, no cookies, nothing written to the console.
"use strict";

(() => {
  // The program's own port when the address names none.
  const DEFAULT_REDIRECT_PORT = 9999;
  const REQUEST_TIMEOUT_MS = 30000;

  const form = document.getElementById("sign-in-form");
  const emailInput = document.getElementById("email");
  const passwordInput = document.getElementById("password");
  const createAccountButton = document.getElementById("create-account");
  const controls = [emailInput, passwordInput, ...form.querySelectorAll("button")];
  const message = document.getElementById("message");
  const projectNote = document.getElementById("project");

  function say(text, kind) {
    message.textContent = text;
    message.className = kind;
  }

  function setEnabled(enabled) {
    for (const control of controls) control.disabled = !enabled;
  }

  // "?redirect_port=" as the program passes it: an integer from 1 to 65535. When missing: the
  // program's port that config.js names when the program serves this page itself, else the
  // default. Anything else is refused (null) rather than guessed, since the tokens go there.
  function redirectPortOf(search) {
    const values = new URLSearchParams(search).getAll("redirect_port");
    if (values.length === 0) {
      return typeof PROGRAM_PORT === "number" ? PROGRAM_PORT : DEFAULT_REDIRECT_PORT;
    }
    if (values.length !== 1 || !/^[1-9][0-9]{0,4}$/.test(values[0])) return null;
    const port = Number(values[0]);
    return port <= 65535 ? port : null;
  }

  // "&state=" as the program passes it: 22 to 128 base64url characters, given once. Without one
  // the callback carries none (undefined); anything else is refused (null).
  function stateOf(search) {
    const values = new URLSearchParams(search).getAll("state");
    if (values.length === 0) return undefined;
    if (values.length !== 1 || !/^[A-Za-z0-9_-]{22,128}$/.test(values[0])) return null;
    return values[0];
  }

  // The project from config.js, or null while it is not filled in.
  function projectOf() {
    const url = typeof SUPABASE_URL === "string" ? SUPABASE_URL.trim() : "";
    const key = typeof SUPABASE_ANON_KEY === "string" ? SUPABASE_ANON_KEY.trim() : "";
    if (!url || !key) return null;
    let parsed;
    try {
      parsed = new URL(url);
    } catch {
      return null;
    }
    if (parsed.protocol !== "https:" && parsed.protocol !== "http:") return null;
    return { url: parsed.origin + parsed.pathname.replace(/\/+$/, ""), host: parsed.host, key };
  }

  // Supabase Auth's errors come as {"code": <status>, "error_code": "...", "msg": "..."}, from
  // newer API versions as {"code": "...", "message": "..."}, from older servers as
  // {"error": "...", "error_description": "..."}.
  function errorCodeOf(body) {
    for (const field of ["error_code", "code", "error"]) {
      if (typeof body[field] === "string") return body[field];
    }
    return "";
  }

  function serverTextOf(body) {
    for (const field of ["msg", "message", "error_description"]) {
      if (typeof body[field] === "string" && body[field]) return body[field];
    }
    return "";
  }

  const WRONG_CREDENTIALS = "Wrong e-mail address or password.";
  const ALREADY_REGISTERED = 'This e-mail address is already registered: use "Sign in" instead.';
  const NOT_CONFIRMED =
    "Your e-mail address is not confirmed yet: open the link in the confirmation e-mail, " +
    "then sign in.";

  function failureMessage(status, body) {
    const code = errorCodeOf(body);
    const text = serverTextOf(body);
    switch (code) {
      case "invalid_credentials":
        return WRONG_CREDENTIALS;
      case "invalid_grant": // older servers, for both of these
        return /not confirmed/i.test(text) ? NOT_CONFIRMED : WRONG_CREDENTIALS;
      case "user_already_exists":
      case "email_exists":
        return ALREADY_REGISTERED;
      case "weak_password":
        return "Choose a stronger password." + (text ? " " + text : "");
      case "email_not_confirmed":
        return NOT_CONFIRMED;
      case "over_request_rate_limit":
      case "over_email_send_rate_limit":
        return "Too many attempts: wait a minute, then try again.";
    }
    if (/already registered/i.test(text)) return ALREADY_REGISTERED;
    if (status === 429) return "Too many attempts: wait a minute, then try again.";
    return text || `Signing in failed (HTTP ${status}).`;
  }

  function callbackAddress(port, state, session) {
    const token = encodeURIComponent(session.access_token);
    let address = `http://127.0.0.1:${port}/callback?`;
    if (state !== undefined) address += `state=${state}&`;
    address += `token=${token}`;
    if (typeof session.refresh_token === "string" && session.refresh_token) {
      address += `&refresh_token=${encodeURIComponent(session.refresh_token)}`;
    }
    return address;
  }

  // One request to Supabase Auth: the answer's status and JSON body, or null when the server
  // could not be reached.
  async function post(project, path, payload) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
    try {
      const response = await fetch(project.url + path, {
        method: "POST",
        headers: { apikey: project.key, "Content-Type": "application/json" },
        body: JSON.stringify(payload),
        credentials: "omit",
        cache: "no-store",
        referrerPolicy: "no-referrer",
        signal: abort.signal,
      });
      let body = await response.json().catch(() => ({}));
      if (body === null || typeof body !== "object") body = {};
      return { status: response.status, ok: response.ok, body };
    } catch {
      return null;
    } finally {
      clearTimeout(timer);
    }
  }

  async function authenticate(project, port, state, signUp) {
    const email = emailInput.value.trim();
    const password = passwordInput.value;
    if (!email || !password) {
      say("Enter your e-mail address and a password.", "error");
      return;
    }
    setEnabled(false);
    say(signUp ? "Creating your account..." : "Signing in...", "info");
    const answer = await post(
      project,
      signUp ? "/auth/v1/signup" : "/auth/v1/token?grant_type=password",
      { email, password },
    );
    if (answer === null) {
      setEnabled(true);
      say(
        `Cannot reach the sign-in server (${project.host}). Check your connection and ` +
          "try again.",
        "error",
      );
      return;
    }
    if (!answer.ok) {
      setEnabled(true);
      say(failureMessage(answer.status, answer.body), "error");
      return;
    }
    const session = answer.body;
    if (typeof session.access_token !== "string" || !session.access_token) {
      setEnabled(true);
      // A project that asks new users to confirm their address answers the sign-up with the
      // user alone; the session comes with the first sign-in after the confirmation.
      say(
        signUp
          ? `Account created. Confirm your e-mail address with the link sent to ${email}, ` +
              "then sign in here."
          : "The server signed you in without a session. Please try again.",
        signUp ? "info" : "error",
      );
      return;
    }
    // Not left behind in the page, which the browser may keep for its Back button.
    passwordInput.value = "";
    say("Signed in. Returning to Vantrel Cloud...", "info");
    location.replace(callbackAddress(port, state, session));
  }

  // A project's confirmation e-mail leads to its Site URL (this page, when so set up) with a new
  // session, or why there is none, in the fragment. That session is not used, nor left in the
  // address bar: the user signs in, and the program gets a session of its own.
  const fragment = new URLSearchParams(location.hash.slice(1));
  const confirmed = fragment.has("access_token");
  const confirmationError = fragment.has("error")
    ? fragment.get("error_description") || fragment.get("error")
    : null;
  if (confirmed || confirmationError !== null) {
    history.replaceState(null, "", location.pathname + location.search);
  }

  const port = redirectPortOf(location.search);
  const state = stateOf(location.search);
  const project = projectOf();
  if (port === null) {
    setEnabled(false);
    say(
      "This sign-in address is not valid: redirect_port must be a whole number from 1 to " +
        "65535. Start the sign-in from Vantrel Cloud again.",
      "error",
    );
    return;
  }
  if (state === null) {
    setEnabled(false);
    say(
      "This sign-in address is not valid: its state must be given once, as 22 to 128 letters, " +
        'digits, "-" or "_". Start the sign-in from Vantrel Cloud again.',
      "error",
    );
    return;
  }
  if (project === null) {
    setEnabled(false);
    say(
      "This page is not set up yet: put the Supabase project's address and anon key into " +
        "config.js.",
      "error",
    );
    return;
  }
  projectNote.textContent = `Sign in to ${project.host} to keep your clipboard history.`;
  if (confirmationError !== null) {
    say(`The confirmation link did not work: ${confirmationError}`, "error");
  } else if (confirmed) {
    say("Your e-mail address is confirmed. Sign in to continue.", "info");
  }
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    authenticate(project, port, state, false);
  });
  createAccountButton.addEventListener("click", () => authenticate(project, port, state, true));
})();
