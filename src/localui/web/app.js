"use strict";
// Placeholder page: shows the agent's status and recent log until the full page lands.

async function api(path) {
  const res = await fetch(path, { credentials: "same-origin" });
  if (!res.ok) {
    const text = (await res.text()).trim();
    const err = new Error(text || "Request failed (" + res.status + ")");
    err.status = res.status;
    throw err;
  }
  return res.status === 204 ? null : res.json();
}

function show(id, text) {
  document.getElementById(id).textContent = text;
}

async function tick() {
  const banner = document.getElementById("banner");
  try {
    const st = await api("/api/status");
    banner.hidden = true;
    show("conn", st.connected ? "Connected" : st.signedIn ? "Not connected" : "Signed out");
    show("st-conn", st.connected ? "Connected to Larkspire"
      : st.signedIn ? "Not connected, retrying" : "Not signed in");
    show("st-id", st.computerId || "None yet");
    show("st-version", st.version || "Unknown");
    const err = document.getElementById("st-error");
    err.textContent = st.error || "";
    err.hidden = !st.error;
    const lines = await api("/api/logs");
    show("logs", lines.length ? lines.join("\n") : "No log lines yet.");
  } catch (e) {
    banner.hidden = false;
    banner.textContent = e.status === 401
      ? "This page needs a fresh link. Run larkspire-agent open again (with sudo on macOS and Linux, from an administrator prompt on Windows)."
      : "The agent is not responding: " + e.message;
  }
  setTimeout(tick, 10000);
}

document.addEventListener("DOMContentLoaded", tick);
