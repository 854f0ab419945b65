"use strict";
// The local admin page: follows the agent's status, runs the device sign-in, edits the
// printers' settings and shows the log. Every text that comes from the agent is set as
// text or as an element property, never parsed as HTML.

const FAST_MS = 2000;
const SLOW_MS = 10000;
const MAX_PAPERS = 20;
const MIN_MM = 10;
const MAX_MM = 2000;
const MAX_ALIAS = 100;
const MAX_REMARKS = 2000;
const MAX_PAPER_NAME = 40;

// The page's half of its session (the other is the cookie): it comes in the fragment of
// the open link's redirect, which never leaves the browser, and moves at once into this
// tab's sessionStorage, which pages on other ports of this host cannot read. Every API
// call carries it.
const SESSION_HEADER = "X-Larkspire-Session";
const SESSION_STORE = "larkspire-session";

function takePageKey() {
  const found = /^#s=([0-9a-f]{48})$/.exec(location.hash);
  if (found) {
    sessionStorage.setItem(SESSION_STORE, found[1]);
    history.replaceState(null, "", location.pathname + location.search);
  }
  return sessionStorage.getItem(SESSION_STORE) || "";
}

const pageKey = takePageKey();

const FRESH_LINK =
  "This page needs a fresh link. Run larkspire-agent open again (with sudo on macOS and Linux, from an administrator prompt on Windows).";

let status = null;
let signingIn = false;
let printersLoaded = false;
let timer = null;
// Whether the banner reports the agent's reachability (cleared by the next good status)
// or a failed action (kept until another action replaces it).
let bannerFromStatus = false;

function $(id) {
  return document.getElementById(id);
}

function el(tag, props, children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === "class") node.className = value;
    else if (key in node) node[key] = value;
    else node.setAttribute(key, value);
  }
  for (const child of children || []) node.append(child);
  return node;
}

function showBanner(text, fromStatus) {
  const banner = $("banner");
  banner.textContent = text;
  banner.hidden = false;
  bannerFromStatus = fromStatus;
}

function clearBanner(fromStatus) {
  if (fromStatus && !bannerFromStatus) return;
  $("banner").hidden = true;
  $("banner").textContent = "";
}

async function api(method, path, body) {
  const init = { method, credentials: "same-origin", headers: {} };
  if (pageKey) init.headers[SESSION_HEADER] = pageKey;
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  if (!res.ok) {
    const text = (await res.text().catch(() => "")).trim();
    const err = new Error(text || "Request failed (" + res.status + ")");
    err.status = res.status;
    if (res.status === 401) showBanner(FRESH_LINK, true);
    throw err;
  }
  return res.status === 204 || res.status === 202 ? null : res.json();
}

function printerPath(name) {
  return "/api/printers/" + encodeURIComponent(name);
}

// ---- polling ----

function schedule() {
  clearTimeout(timer);
  const waiting = signingIn || (status && !status.signedIn && status.userCode);
  timer = setTimeout(tick, waiting ? FAST_MS : SLOW_MS);
}

async function tick() {
  await refreshStatus();
  await loadJobs();
  await loadLogs();
}

async function refreshStatus() {
  try {
    const previous = status;
    const st = await api("GET", "/api/status");
    clearBanner(true);
    if (st.signedIn || st.userCode || st.error) signingIn = false;
    status = st;
    renderStatus(st);
    if (st.signedIn) {
      if (!(previous && previous.signedIn) || !printersLoaded) loadPrinters();
    } else {
      printersLoaded = false;
    }
  } catch (e) {
    if (e.status !== 401) showBanner("The agent is not responding: " + e.message, true);
  }
  schedule();
}

function setText(id, text) {
  $(id).textContent = text;
}

function isWebAddress(text) {
  try {
    const url = new URL(text);
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}

function renderStatus(st) {
  const conn = $("conn");
  conn.textContent = st.connected ? "Connected" : st.signedIn ? "Not connected" : "Signed out";
  conn.classList.toggle("on", !!st.connected);
  conn.classList.toggle("off", !st.connected);

  setText("st-conn", st.connected ? "Connected to Larkspire"
    : st.signedIn ? "Not connected, retrying" : "Not signed in");
  setText("st-id", st.computerId || "None yet");
  setText("st-version", st.version || "Unknown");
  const error = $("st-error");
  error.textContent = st.error || "";
  error.hidden = !st.error;

  const notices = $("notices");
  const list = st.notices || [];
  notices.replaceChildren(...list.map((text) => el("p", { textContent: text })));
  notices.hidden = list.length === 0;

  $("signin").hidden = st.signedIn;
  $("printers").hidden = !st.signedIn;
  $("account").hidden = !st.signedIn;
  setText("org", st.organization || "Unknown");

  const pending = !st.signedIn && !!st.userCode;
  $("code-box").hidden = !pending;
  if (pending) {
    setText("user-code", st.userCode);
    const link = $("verify-link");
    const uri = st.verificationUri || "";
    link.textContent = uri;
    if (isWebAddress(uri)) link.href = uri;
    else link.removeAttribute("href");
  }
  $("signin-btn").disabled = pending || signingIn;
}

function jobTime(text) {
  const when = new Date(text);
  return text && !isNaN(when) ? when.toLocaleString() : "";
}

// Every text from the ledger goes in as textContent: a job's message may hold anything.
function jobRow(job) {
  const tone = { error: " error", done: " ok" }[job.state] || "";
  const state = el("td", { class: "job-state" + tone, textContent: job.state });
  return el("tr", { class: job.state === "error" ? "job-error" : "" }, [
    el("td", { textContent: jobTime(job.updatedAt) }),
    el("td", { textContent: job.printer }),
    el("td", { class: "job-title", textContent: job.title || "" }),
    el("td", { textContent: job.copies > 0 ? String(job.copies) : "" }),
    state,
    el("td", { class: "job-message", textContent: job.message }),
  ]);
}

async function loadJobs() {
  try {
    const jobs = await api("GET", "/api/jobs");
    $("job-list").replaceChildren(...jobs.map(jobRow));
    $("jobs-empty").hidden = jobs.length > 0;
    $("job-table").hidden = jobs.length === 0;
  } catch {
    // The status refresh already says when the agent cannot be reached.
  }
}

async function loadLogs() {
  try {
    const lines = await api("GET", "/api/logs");
    const box = $("logs");
    box.textContent = lines.length ? lines.join("\n") : "No log lines yet.";
    box.scrollTop = box.scrollHeight;
  } catch {
    // The status refresh already says when the agent cannot be reached.
  }
}

// ---- sign-in and sign-out ----

async function signIn() {
  signingIn = true;
  $("signin-btn").disabled = true;
  try {
    await api("POST", "/api/signin");
    clearBanner(false);
  } catch (e) {
    signingIn = false;
    showBanner("Sign in failed: " + e.message, false);
  }
  await refreshStatus();
}

async function signOut() {
  if (!window.confirm("Sign out this computer? It stops receiving print jobs.")) return;
  try {
    await api("POST", "/api/signout");
    clearBanner(false);
  } catch (e) {
    showBanner("Sign out failed: " + e.message, false);
  }
  $("printer-list").replaceChildren();
  await refreshStatus();
}

// ---- printers ----

async function loadPrinters() {
  const list = $("printer-list");
  try {
    const printers = await api("GET", "/api/printers");
    printersLoaded = true;
    if (printers.length === 0) {
      list.replaceChildren(el("p", { class: "muted", textContent: "No printers found on this computer." }));
      return;
    }
    list.replaceChildren(...printers.map((p, i) => printerCard(p, i)));
  } catch (e) {
    list.replaceChildren(el("p", { class: "error", textContent: "Could not load printers: " + e.message }));
  }
}

function note() {
  return el("span", { class: "note", role: "status" });
}

function setNote(node, text, kind) {
  node.textContent = text;
  node.className = "note " + kind;
}

function field(id, labelText, control) {
  control.id = id;
  return el("div", { class: "field" }, [el("label", { htmlFor: id, textContent: labelText }), control]);
}

function tenthsText(tenths) {
  return tenths ? String(tenths / 10) : "";
}

// A size in tenths of a millimetre if the text is a side the server accepts, else null.
function sideTenths(text) {
  const mm = Number(String(text).trim());
  if (String(text).trim() === "" || !Number.isFinite(mm)) return null;
  const tenths = Math.round(mm * 10);
  return tenths >= MIN_MM * 10 && tenths <= MAX_MM * 10 ? tenths : null;
}

function paperRow(paper) {
  const number = (label, placeholder, tenths) => el("input", {
    type: "number", min: String(MIN_MM), max: String(MAX_MM), step: "0.1", inputMode: "decimal",
    placeholder, value: tenthsText(tenths), "aria-label": label, class: "size",
  });
  const row = el("div", { class: "paper-row" }, [
    el("input", {
      type: "text", maxLength: MAX_PAPER_NAME, placeholder: "Name", value: paper.name || "",
      "aria-label": "Paper name", class: "paper-name",
    }),
    number("Width in mm", "Width mm", paper.width),
    number("Height in mm", "Height mm", paper.height),
  ]);
  const remove = el("button", { type: "button", class: "quiet", textContent: "Remove" });
  // Focus stays in the card for keyboard users: on a neighbouring row, else on "Add".
  remove.addEventListener("click", () => {
    const next = row.nextElementSibling || row.previousElementSibling;
    const group = row.closest(".papers");
    row.remove();
    if (next) next.querySelector("input").focus();
    else if (group) group.querySelector(".actions button").focus();
  });
  row.append(remove);
  return row;
}

// A test page is sent after the answer (a PDF program may take minutes): its outcome is
// asked for until it has one, a little longer than the agent gives that program.
const TEST_PAGE_POLL_MS = 500;
const TEST_PAGE_WAIT_MS = 150000;

async function testPageOutcome(name) {
  const until = Date.now() + TEST_PAGE_WAIT_MS;
  for (;;) {
    const outcome = await api("GET", printerPath(name) + "/test-page");
    if (outcome.state !== "printing" || Date.now() > until) return outcome;
    await new Promise((resolve) => setTimeout(resolve, TEST_PAGE_POLL_MS));
  }
}

function testPageActions(name) {
  const button = el("button", { type: "button", textContent: "Print a test page" });
  const outcomeNote = note();
  button.addEventListener("click", async () => {
    button.disabled = true;
    setNote(outcomeNote, "Sending", "muted");
    try {
      await api("POST", printerPath(name) + "/test-page");
      const outcome = await testPageOutcome(name);
      if (outcome.state === "sent") setNote(outcomeNote, "Sent to the printer", "ok");
      else if (outcome.state === "printing") setNote(outcomeNote, "Still sending", "muted");
      else setNote(outcomeNote, outcome.message || "Not sent", "error");
    } catch (e) {
      setNote(outcomeNote, e.message, "error");
    }
    button.disabled = false;
  });
  return el("div", { class: "actions test-page" }, [button, outcomeNote]);
}

function printerCard(view, index) {
  const setting = view.setting || {};
  const name = view.osName;
  const id = "p" + index;
  const title = setting.displayName || name;
  const state = view.state || "unknown";

  const head = el("div", { class: "printer-head" }, [
    el("h3", { id: id + "-title", textContent: title }),
    el("span", { class: "badge " + (state === "online" ? "on" : "off"), textContent: state }),
  ]);
  const card = el("article", { class: "printer", "aria-labelledby": id + "-title" }, [head]);
  if (setting.displayName) card.append(el("p", { class: "muted os-name", textContent: name }));

  const enabled = el("input", { type: "checkbox", checked: !!setting.enabled, id: id + "-enabled" });
  const live = el("div", { class: "field check" }, [
    enabled, el("label", { htmlFor: id + "-enabled", textContent: "Live (accepts jobs)" }),
  ]);
  const alias = el("input", { type: "text", maxLength: MAX_ALIAS, placeholder: name, value: setting.displayName || "" });

  const paper = el("select");
  const current = (setting.defaultOptions || {}).paper || "";
  const papers = [...(view.papers || [])];
  if (current && !papers.includes(current)) papers.unshift(current);
  paper.append(el("option", { value: "", textContent: "Printer default" }));
  for (const p of papers) paper.append(el("option", { value: p, textContent: p }));
  paper.value = current;

  const remarks = el("textarea", { maxLength: MAX_REMARKS, rows: 3, value: setting.remarks || "" });

  const saveBtn = el("button", { type: "button", class: "primary", textContent: "Save" });
  const saveNote = note();

  const rows = el("div", { class: "paper-rows" }, (setting.customPapers || []).map(paperRow));
  const addBtn = el("button", { type: "button", textContent: "Add paper size" });
  const papersBtn = el("button", { type: "button", class: "primary", textContent: "Save paper sizes" });
  const papersNote = note();
  const papersLabel = el("span", { class: "label", id: id + "-papers", textContent: "Custom paper sizes (mm)" });

  card.append(
    el("div", { class: "fields" }, [
      live,
      field(id + "-alias", "Alias", alias),
      field(id + "-paper", "Default paper", paper),
      field(id + "-remarks", "Remarks", remarks),
    ]),
    el("div", { class: "actions" }, [saveBtn, saveNote]),
    el("div", { class: "papers", role: "group", "aria-labelledby": id + "-papers" }, [
      papersLabel, rows, el("div", { class: "actions" }, [addBtn, papersBtn, papersNote]),
    ]),
    testPageActions(name),
  );

  saveBtn.addEventListener("click", async () => {
    const options = { ...(setting.defaultOptions || {}) };
    if (paper.value) options.paper = paper.value;
    else delete options.paper;
    const body = {
      enabled: enabled.checked,
      displayName: alias.value.trim(),
      remarks: remarks.value.trim(),
      defaultOptions: options,
    };
    saveBtn.disabled = true;
    setNote(saveNote, "Saving", "muted");
    try {
      await api("PATCH", printerPath(name), body);
      setNote(saveNote, "Saved", "ok");
      setting.enabled = body.enabled;
      setting.defaultOptions = options;
      for (const key of ["displayName", "remarks"]) {
        if (body[key]) setting[key] = body[key];
        else delete setting[key];
      }
    } catch (e) {
      setNote(saveNote, e.message, "error");
    }
    saveBtn.disabled = false;
  });

  addBtn.addEventListener("click", () => {
    if (rows.children.length >= MAX_PAPERS) {
      setNote(papersNote, "At most " + MAX_PAPERS + " custom paper sizes.", "error");
      return;
    }
    const row = paperRow({});
    rows.append(row);
    row.querySelector("input").focus();
  });

  papersBtn.addEventListener("click", async () => {
    const list = [];
    for (const row of rows.children) {
      const [nameIn, widthIn, heightIn] = row.querySelectorAll("input");
      const paperName = nameIn.value.trim();
      const width = sideTenths(widthIn.value);
      const height = sideTenths(heightIn.value);
      if (!paperName || paperName.length > MAX_PAPER_NAME || width === null || height === null) {
        setNote(papersNote, "Each paper size needs a name (up to " + MAX_PAPER_NAME +
          " characters) and a width and height from " + MIN_MM + " to " + MAX_MM + " mm.", "error");
        return;
      }
      list.push({ name: paperName, widthMm: Number(widthIn.value), heightMm: Number(heightIn.value), width, height });
    }
    papersBtn.disabled = true;
    setNote(papersNote, "Saving", "muted");
    try {
      const body = { papers: list.map(({ name: n, widthMm, heightMm }) => ({ name: n, widthMm, heightMm })) };
      await api("POST", printerPath(name) + "/custom-papers", body);
      setNote(papersNote, "Saved", "ok");
      setting.customPapers = list.map(({ name: n, width, height }) => ({ name: n, width, height }));
    } catch (e) {
      setNote(papersNote, e.message, "error");
    }
    papersBtn.disabled = false;
  });

  return card;
}

document.addEventListener("DOMContentLoaded", () => {
  $("signin-btn").addEventListener("click", signIn);
  $("signout-btn").addEventListener("click", signOut);
  $("printers-refresh").addEventListener("click", loadPrinters);
  $("logs-refresh").addEventListener("click", loadLogs);
  $("jobs-refresh").addEventListener("click", loadJobs);
  tick();
});
