#!/usr/bin/env node
'use strict';
// Command line of the devservice: starts the service on loopback and prints one
// JSON line {"port", "origin"} on standard output once it accepts connections.
// See README.md for the endpoints and the control API.

const fs = require('fs');
const path = require('path');
const { startService } = require('./lib/service');

const USAGE = `usage: devservice.js [--port N] [--log] [--documents DIR] [--org-name NAME]
                     [--tls-cert FILE --tls-key FILE] [--exit-on-eof]
                     [--updates DIR [--updates-cert FILE --updates-key FILE]]
                     [--date-offset SECONDS]
  --port N          port on 127.0.0.1 (default 0: a free port)
  --log             a readable trace of requests and frames on standard error
  --documents DIR   folder that POST /v1/jobs "documentPath" may read from
  --org-name NAME   organization name given to computers (default "Larkspire Dev")
  --tls-cert/--tls-key  PEM files: serve https:// and wss:// instead
  --exit-on-eof     stop when standard input closes (for test harnesses)
  --updates DIR     serve DIR as the update server's /agent/ folder on a port of its own
  --updates-cert/--updates-key  PEM files: serve the updates over https
  --date-offset SECONDS  the Date header of every answer this far from the real time`;

function parseArgs(argv) {
  const opts = {
    port: 0, log: false, documents: null, orgName: null, cert: null, key: null, exitOnEOF: false,
    updates: null, updatesCert: null, updatesKey: null,
  };
  const value = (i, name) => {
    if (i >= argv.length) throw new Error(`${name} needs a value`);
    return argv[i];
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    switch (arg) {
      case '--port': {
        const v = value(++i, arg);
        if (!/^\d+$/.test(v) || Number(v) > 65535) throw new Error(`--port must be 0 to 65535, got ${v}`);
        opts.port = Number(v);
        break;
      }
      case '--log': opts.log = true; break;
      case '--documents': opts.documents = value(++i, arg); break;
      case '--org-name': opts.orgName = value(++i, arg); break;
      case '--tls-cert': opts.cert = value(++i, arg); break;
      case '--tls-key': opts.key = value(++i, arg); break;
      case '--exit-on-eof': opts.exitOnEOF = true; break;
      case '--updates': opts.updates = value(++i, arg); break;
      case '--date-offset': {
        const v = value(++i, arg);
        if (!/^-?\d+$/.test(v)) throw new Error(`--date-offset must be a whole number of seconds, got ${v}`);
        opts.dateOffset = Number(v);
        break;
      }
      case '--updates-cert': opts.updatesCert = value(++i, arg); break;
      case '--updates-key': opts.updatesKey = value(++i, arg); break;
      case '-h': case '--help': process.stdout.write(USAGE + '\n'); process.exit(0); break;
      default: throw new Error(`unknown argument ${arg}`);
    }
  }
  if (!opts.cert !== !opts.key) throw new Error('--tls-cert and --tls-key go together');
  if (!opts.updatesCert !== !opts.updatesKey) throw new Error('--updates-cert and --updates-key go together');
  if (opts.updatesCert && !opts.updates) throw new Error('--updates-cert needs --updates');
  return opts;
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`devservice: ${err.message}\n${USAGE}\n`);
    process.exit(2);
  }
  const tls = opts.cert ? { cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) } : null;
  const svc = await startService({
    port: opts.port,
    log: opts.log,
    tls,
    documentsDir: opts.documents && fs.realpathSync(path.resolve(opts.documents)),
    config: { ...(opts.orgName ? { organizationName: opts.orgName } : {}),
      ...(opts.dateOffset ? { dateOffsetSeconds: opts.dateOffset } : {}) },
    updates: opts.updates && {
      dir: opts.updates,
      tls: opts.updatesCert && { cert: fs.readFileSync(opts.updatesCert), key: fs.readFileSync(opts.updatesKey) },
    },
  });

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await svc.close();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  if (opts.exitOnEOF) {
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
  const ready = { port: svc.port, origin: svc.origin };
  if (svc.updatesOrigin) ready.updatesOrigin = svc.updatesOrigin;
  process.stdout.write(JSON.stringify(ready) + '\n');
}

main().catch((err) => {
  process.stderr.write(`devservice: ${err.stack || err}\n`);
  process.exit(1);
});
