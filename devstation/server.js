#!/usr/bin/env node
// devstation: a local stand-in for the station back end, for tests and the demo.
// REST API and the Socket.IO "/agent" channel as the agent uses them, plus a control API
// under /dev/ that lets tests push events, inject faults and read what the agent sent.
// Listens on 127.0.0.1 only. See README.md for the full contract.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const express = require('express');
const { Server } = require('socket.io');

// ---------------------------------------------------------------------------------------------
// Command line

function usage(message) {
  if (message) process.stderr.write(`devstation: ${message}\n`);
  process.stderr.write(
    'usage: node server.js --station <station.json> [--port 0] [--ping-interval <ms>]\n' +
      '                      [--ping-timeout <ms>] [--exit-with-parent] [--quiet]\n');
  process.exit(2);
}

function parseArgs(argv) {
  const opts = { port: 0, pingInterval: 25000, pingTimeout: 20000, exitWithParent: false, quiet: false };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${arg} needs a value`);
      return argv[++i];
    };
    const number = () => {
      const text = value();
      const n = Number(text);
      if (!Number.isInteger(n) || n < 0) usage(`${arg}: not a non-negative integer: ${text}`);
      return n;
    };
    switch (arg) {
      case '--station': opts.station = value(); break;
      case '--port': opts.port = number(); break;
      case '--ping-interval': opts.pingInterval = number(); break;
      case '--ping-timeout': opts.pingTimeout = number(); break;
      case '--exit-with-parent': opts.exitWithParent = true; break;
      case '--quiet': opts.quiet = true; break;
      case '-h': case '--help': usage(); break;
      default: usage(`unknown argument: ${arg}`);
    }
  }
  if (!opts.station) usage('--station is required');
  if (opts.port > 65535) usage('--port out of range');
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
const log = opts.quiet ? () => {} : (line) => process.stderr.write(`devstation: ${line}\n`);

// ---------------------------------------------------------------------------------------------
// Station file: re-read whenever it changes, so a test can edit the schedule or playlists of a
// running station. A file caught half-written keeps the last good content.

const stationPath = path.resolve(opts.station);
let station = null;
let stationStamp = '';

function validateStation(s) {
  const need = (cond, what) => { if (!cond) throw new Error(`station file: ${what}`); };
  need(s && typeof s === 'object' && !Array.isArray(s), 'not a JSON object');
  for (const key of ['station_id', 'api_key', 'api_secret']) {
    need(typeof s[key] === 'string' && s[key] !== '', `"${key}" must be a non-empty string`);
  }
  need(s.playlists === undefined || Array.isArray(s.playlists), '"playlists" must be an array');
  need(s.schedule === undefined || Array.isArray(s.schedule), '"schedule" must be an array');
}

function loadStation() {
  const st = fs.statSync(stationPath);
  const stamp = `${st.mtimeMs}:${st.size}`;
  if (station && stamp === stationStamp) return station;
  let parsed;
  try {
    parsed = JSON.parse(fs.readFileSync(stationPath, 'utf8'));
    validateStation(parsed);
  } catch (err) {
    if (station) {
      log(`keeping the previous station file: ${err.message}`);
      return station;
    }
    throw err;
  }
  parsed.icecast = { host: '127.0.0.1', port: 8000, username: 'source', password: '', mount: '/stream', ...(parsed.icecast || {}) };
  parsed.harbor = { port: 8001, ...(parsed.harbor || {}) };
  parsed.media_dir = path.resolve(path.dirname(stationPath), parsed.media_dir || 'media');
  parsed.playlists = parsed.playlists || [];
  parsed.schedule = parsed.schedule || [];
  parsed.track_overrides = parsed.track_overrides || {};
  station = parsed;
  stationStamp = stamp;
  return station;
}

try {
  loadStation();
} catch (err) {
  process.stderr.write(`devstation: cannot load ${stationPath}: ${err.message}\n`);
  process.exit(1);
}

// ---------------------------------------------------------------------------------------------
// Media: every regular file of media_dir (not recursive) is a track. Checksums are cached by
// size and modification time so a listing does not rehash unchanged files.

const hashCache = new Map(); // full path -> { stamp, checksum }

function hashFile(file) {
  return new Promise((resolve, reject) => {
    const hash = crypto.createHash('sha256');
    fs.createReadStream(file)
      .on('error', reject)
      .on('data', (chunk) => hash.update(chunk))
      .on('end', () => resolve(hash.digest('hex')));
  });
}

// Stable and URL-safe: the same file name always gives the same ID.
function trackIdFor(filename) {
  return 'trk-' + crypto.createHash('sha256').update(filename).digest('hex').slice(0, 16);
}

// "Artist - Title.mp3" -> artist and title; otherwise the stem is the title.
function describeFileName(filename) {
  const ext = path.extname(filename);
  const stem = ext ? filename.slice(0, -ext.length) : filename;
  const dash = stem.indexOf(' - ');
  if (dash > 0) return { artist: stem.slice(0, dash).trim(), title: stem.slice(dash + 3).trim() };
  return { artist: '', title: stem };
}

async function listTracks(s, baseUrl) {
  let names;
  try {
    names = await fs.promises.readdir(s.media_dir, { withFileTypes: true });
  } catch (err) {
    if (err.code === 'ENOENT') return [];
    throw err;
  }
  const files = names.filter((d) => d.isFile()).map((d) => d.name).sort();
  const tracks = [];
  for (const filename of files) {
    const full = path.join(s.media_dir, filename);
    let st;
    try {
      st = await fs.promises.stat(full);
    } catch {
      continue; // removed meanwhile
    }
    const stamp = `${st.size}:${st.mtimeMs}`;
    let cached = hashCache.get(full);
    if (!cached || cached.stamp !== stamp) {
      cached = { stamp, checksum: await hashFile(full) };
      hashCache.set(full, cached);
    }
    const { artist, title } = describeFileName(filename);
    const track = {
      id: trackIdFor(filename),
      station_id: s.station_id,
      filename,
      title,
      artist,
      album: '',
      duration_seconds: 0,
      file_size_bytes: st.size,
      file_format: path.extname(filename).replace(/^\./, '').toLowerCase(),
      storage_url: `${baseUrl}/files/${encodeURIComponent(filename)}`,
      checksum: cached.checksum,
      uploaded_at: st.mtime.toISOString(),
    };
    tracks.push({ ...track, ...(s.track_overrides[filename] || {}) });
  }
  return tracks;
}

// ---------------------------------------------------------------------------------------------
// Playlists: missing fields get neutral defaults; given values (even of odd types) pass through
// unchanged so tests can feed the agent exactly what they want.

function playlistRecord(s, p, index) {
  const id = p.id !== undefined ? p.id : `pl-${index + 1}`;
  const tracks = (p.tracks || []).map((t, i) => ({
    id: `${id}-${i + 1}`,
    track_id: typeof t.filename === 'string' ? trackIdFor(t.filename) : '',
    position: i + 1,
    weight: 1,
    filename: '',
    title: '',
    artist: '',
    duration_seconds: 0,
    storage_url: '',
    ...t,
  }));
  return {
    id,
    station_id: s.station_id,
    name: '',
    description: '',
    rotation_mode: 'sequential',
    ...p,
    tracks,
  };
}

// ---------------------------------------------------------------------------------------------
// Schedule: current and next block on this machine's local clock, by the agent's own rules
// (enabled, day null or today, start <= now < end as HH:MM:SS text, highest priority, first on a tie).

function pad2(n) { return String(n).padStart(2, '0'); }

function clockText(d) { return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`; }

function secondsOf(text) {
  const m = /^(\d{1,2}):(\d{2})(?::(\d{2}))?$/.exec(String(text || ''));
  if (!m) return null;
  return Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3] || 0);
}

function dayMatches(block, day) {
  return block.day_of_week === null || block.day_of_week === undefined || block.day_of_week === day;
}

function currentBlock(blocks, now) {
  const day = now.getDay();
  const time = clockText(now);
  let active = null;
  let highest = -1;
  for (const b of blocks) {
    if (b.enabled !== true || !dayMatches(b, day)) continue;
    const start = String(b.start_time || '');
    const end = String(b.end_time || '');
    if (!(start <= time && time < end)) continue;
    const priority = Number(b.priority || 0);
    if (priority > highest) {
      active = b;
      highest = priority;
    }
  }
  return active;
}

// The enabled block whose start comes soonest after now (within a week); ties by priority,
// then list order.
function nextBlock(blocks, now) {
  const nowSec = now.getHours() * 3600 + now.getMinutes() * 60 + now.getSeconds();
  let best = null;
  let bestDelta = Infinity;
  let bestPriority = -Infinity;
  for (const b of blocks) {
    if (b.enabled !== true) continue;
    const start = secondsOf(b.start_time);
    if (start === null) continue;
    for (let offset = 0; offset <= 7; offset++) {
      const day = (now.getDay() + offset) % 7;
      if (!dayMatches(b, day)) continue;
      const delta = offset * 86400 + start - nowSec;
      if (delta <= 0) continue;
      const priority = Number(b.priority || 0);
      if (delta < bestDelta || (delta === bestDelta && priority > bestPriority)) {
        best = b;
        bestDelta = delta;
        bestPriority = priority;
      }
      break;
    }
  }
  return best;
}

// ---------------------------------------------------------------------------------------------
// Shared state: issued tokens, recorded events, faults.

const tokens = new Set();
let events = [];
const faults = new Map(); // "METHOD /path" (pattern or concrete path) -> fault
let rejectConnections = false;
let holdUpgrades = false;
const heldUpgrades = new Set(); // sockets of upgrade requests left unanswered

function record(event, payload) {
  events.push({ event, payload: payload === undefined ? null : payload, at: new Date().toISOString() });
}

function bearerToken(req) {
  const header = req.get('authorization') || '';
  const m = /^Bearer (.+)$/.exec(header);
  return m ? m[1] : null;
}

function requireToken(req, res, next) {
  const token = bearerToken(req);
  if (token && tokens.has(token)) return next();
  res.status(401).json({ message: 'unauthorized' });
}

function requireStation(req, res, next) {
  const s = loadStation();
  if (req.params.station !== s.station_id) return res.status(404).json({ message: 'station not found' });
  next();
}

// Applies an injected fault for this route: a delay, and/or a canned status and body.
function faultFor(key) {
  return (req, res, next) => {
    const concrete = `${req.method} ${req.path}`;
    const fault = faults.get(concrete) || faults.get(key);
    if (!fault) return next();
    if (fault.once) {
      faults.delete(fault.route);
    }
    record(`fault:${fault.route}`, null); // tests wait for this to know the request is in flight
    const act = () => {
      if (res.headersSent || req.destroyed) return;
      if (fault.status === undefined) return next();
      let body = fault.body === undefined ? '' : fault.body;
      if (typeof body !== 'string') body = JSON.stringify(body);
      let type = 'text/plain; charset=utf-8';
      try {
        JSON.parse(body);
        type = 'application/json; charset=utf-8';
      } catch { /* plain text */ }
      res.status(fault.status).type(type).send(body);
    };
    if (fault.delay_ms > 0) setTimeout(act, fault.delay_ms);
    else act();
  };
}

function baseUrlOf(req) {
  return `${req.protocol}://${req.get('host')}`;
}

// ---------------------------------------------------------------------------------------------
// REST API

const app = express();
app.disable('x-powered-by');
app.set('etag', false);

app.use((req, res, next) => {
  res.on('finish', () => log(`${req.method} ${req.originalUrl.split('?')[0]} ${res.statusCode}`));
  next();
});

// Accepts a JSON body whatever its content type; an empty body reads as {}.
const jsonBody = express.json({ type: () => true, limit: '16mb' });

const routes = [];
function route(method, pattern, ...handlers) {
  const key = `${method.toUpperCase()} ${pattern}`;
  routes.push(key);
  app[method](pattern, faultFor(key), ...handlers);
}

route('post', '/api/agents/auth', jsonBody, (req, res) => {
  const s = loadStation();
  const body = req.body || {};
  if (body.apiKey !== s.api_key || body.apiSecret !== s.api_secret) {
    return res.status(401).json({ message: 'invalid credentials' });
  }
  const token = crypto.randomBytes(24).toString('hex');
  tokens.add(token);
  res.status(200).json({ message: 'authenticated', data: { token, expiresIn: '7d' } });
});

route('post', '/api/agents/heartbeat', requireToken, (req, res) => {
  record('rest:heartbeat', null);
  res.status(200).json({ message: 'heartbeat received', data: { at: new Date().toISOString() } });
});

route('get', '/api/agent/config', requireToken, (req, res) => {
  const s = loadStation();
  res.status(200).json({
    stationId: s.station_id,
    icecast: {
      host: s.icecast.host,
      port: s.icecast.port,
      username: s.icecast.username,
      password: s.icecast.password,
      mount: s.icecast.mount,
    },
    harbor: { port: s.harbor.port },
  });
});

route('get', '/api/tracks/:station', requireToken, requireStation, async (req, res) => {
  const tracks = await listTracks(loadStation(), baseUrlOf(req));
  res.status(200).json({ message: 'tracks', data: tracks });
});

route('get', '/api/tracks/:station/:trackId/download', requireToken, requireStation, async (req, res) => {
  const tracks = await listTracks(loadStation(), baseUrlOf(req));
  const track = tracks.find((t) => t.id === req.params.trackId);
  if (!track) return res.status(404).json({ message: 'track not found' });
  res.status(200).json({
    message: 'download url',
    data: { url: `${baseUrlOf(req)}/files/${encodeURIComponent(track.filename)}` },
  });
});

route('get', '/api/stations/:station/playlists', requireToken, requireStation, (req, res) => {
  const s = loadStation();
  res.status(200).json({ message: 'playlists', data: s.playlists.map((p, i) => playlistRecord(s, p, i)) });
});

route('get', '/api/playlists/:id/tracks', requireToken, (req, res) => {
  const s = loadStation();
  if (req.query.stationId !== undefined && req.query.stationId !== s.station_id) {
    return res.status(404).json({ message: 'station not found' });
  }
  const index = s.playlists.findIndex((p, i) => String(playlistRecord(s, p, i).id) === req.params.id);
  if (index < 0) return res.status(404).json({ message: 'playlist not found' });
  res.status(200).json({ message: 'playlist', data: playlistRecord(s, s.playlists[index], index) });
});

route('get', '/api/stations/:station/schedule', requireToken, requireStation, (req, res) => {
  res.status(200).json({ message: 'schedule', data: loadStation().schedule });
});

route('get', '/api/stations/:station/schedule/current', requireToken, requireStation, (req, res) => {
  res.status(200).json({ message: 'current block', data: currentBlock(loadStation().schedule, new Date()) });
});

route('get', '/api/stations/:station/schedule/next', requireToken, requireStation, (req, res) => {
  res.status(200).json({ message: 'next block', data: nextBlock(loadStation().schedule, new Date()) });
});

// ---------------------------------------------------------------------------------------------
// The link: a shaped line for the file route (loopback has no traffic shaping of its own), set
// with POST /dev/link. A delay before each answer, a bandwidth per transfer and for all of them,
// cuts, and a server that ignores ranges; what it saw is read back with GET /dev/link.

const linkDefaults = {
  delay_ms: 0,          // added before each file answer: the round trip
  rate_kbps: 0,         // each file transfer at most this fast (kilobits a second); 0: no limit
  total_rate_kbps: 0,   // all file transfers together
  cut_after_bytes: 0,   // each file answer ends (connection closed) after this many body bytes
  cut_every_bytes: 0,   // an answer is cut whenever all file bodies together pass a multiple of this
  ignore_range: false,  // answer a range request with the whole file (200)
};
let link = { ...linkDefaults };
let linkStats = null;
function resetLinkStats() {
  linkStats = { transfers_now: 0, transfers_max: 0, transfers: 0, range_requests: 0, bytes_sent: 0, cuts: 0, requests: [] };
}
resetLinkStats();

// Bytes a second, shared out in order of asking: a taker waits until its bytes have been earned.
class Bucket {
  constructor(kbps) {
    this.rate = (kbps * 1000) / 8;
    this.next = Date.now(); // when the line is free again
  }
  async take(n) {
    if (!(this.rate > 0)) return;
    const now = Date.now();
    this.next = Math.max(this.next, now) + (n / this.rate) * 1000;
    const wait = this.next - now - 50; // a little burst is allowed
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
  }
}
let totalBucket = new Bucket(0);

function etagOf(st) {
  return `"${st.size.toString(16)}-${Math.floor(st.mtimeMs).toString(16)}"`;
}

// Plain file route for downloads: no token, as the agent fetches data.url without one. Ranges
// ("bytes=N-" and "bytes=N-M") with If-Range on the ETag or the Last-Modified date.
route('get', '/files/:name', (req, res, next) => {
  const answer = () => sendFile(req, res).catch((err) => {
    if (!res.headersSent) return next(err);
    res.destroy();
  });
  if (link.delay_ms > 0) setTimeout(answer, link.delay_ms);
  else answer();
});

async function sendFile(req, res) {
  const s = loadStation();
  const name = req.params.name;
  if (name.includes('/') || name === '.' || name === '..') return res.status(404).send('not found');
  const file = path.join(s.media_dir, name);
  let st;
  try {
    st = fs.statSync(file);
    if (!st.isFile()) throw new Error('not a file');
  } catch {
    return res.status(404).send('not found');
  }
  const etag = etagOf(st);
  const lastModified = new Date(Math.floor(st.mtimeMs / 1000) * 1000).toUTCString();
  let start = 0;
  let end = st.size - 1;
  let partial = false;
  const range = req.get('range');
  const ifRange = req.get('if-range');
  const seen = { name, range: range || null, if_range: ifRange || null, status: 200 };
  if (range) {
    linkStats.range_requests++;
    const m = /^bytes=(\d+)-(\d*)$/.exec(range.trim());
    const current = !ifRange || ifRange === etag || ifRange === lastModified;
    if (m && current && !link.ignore_range) {
      start = Number(m[1]);
      if (m[2] !== '') end = Math.min(Number(m[2]), st.size - 1);
      if (start >= st.size || start > end) {
        seen.status = 416;
        linkStats.requests.push(seen);
        return res.status(416).set('Content-Range', `bytes */${st.size}`).end();
      }
      partial = true;
    }
  }
  seen.status = partial ? 206 : 200;
  linkStats.requests.push(seen);
  res.status(seen.status);
  res.set({ 'Content-Type': 'application/octet-stream', 'Accept-Ranges': 'bytes', ETag: etag, 'Last-Modified': lastModified,
    'Content-Length': String(end - start + 1) });
  if (partial) res.set('Content-Range', `bytes ${start}-${end}/${st.size}`);

  linkStats.transfers++;
  linkStats.transfers_now++;
  linkStats.transfers_max = Math.max(linkStats.transfers_max, linkStats.transfers_now);
  const own = new Bucket(link.rate_kbps);
  let sent = 0;
  const fd = fs.openSync(file, 'r');
  const buffer = Buffer.alloc(16384);
  try {
    for (let at = start; at <= end && !res.destroyed;) {
      const n = fs.readSync(fd, buffer, 0, Math.min(buffer.length, end - at + 1), at);
      if (n <= 0) break;
      let chunk = buffer.subarray(0, n);
      // A cut: the part before it goes out, then the connection is closed.
      let cut = false;
      if (link.cut_after_bytes > 0 && sent + chunk.length >= link.cut_after_bytes) {
        chunk = chunk.subarray(0, link.cut_after_bytes - sent);
        cut = true;
      }
      if (link.cut_every_bytes > 0) {
        const left = link.cut_every_bytes - (linkStats.bytes_sent % link.cut_every_bytes);
        if (chunk.length >= left) {
          chunk = chunk.subarray(0, left);
          cut = true;
        }
      }
      await own.take(chunk.length);
      await totalBucket.take(chunk.length);
      if (res.destroyed) break;
      const more = res.write(Buffer.from(chunk));
      sent += chunk.length;
      linkStats.bytes_sent += chunk.length;
      at += chunk.length;
      if (cut) {
        linkStats.cuts++;
        await new Promise((resolve) => res.socket.end(resolve));
        res.destroy();
        return;
      }
      if (!more) await new Promise((resolve) => { res.once('drain', resolve); res.once('close', resolve); });
    }
    res.end();
  } finally {
    fs.closeSync(fd);
    linkStats.transfers_now--;
  }
}

// ---------------------------------------------------------------------------------------------
// Control API (tests and demo; no auth)

app.post('/dev/emit', jsonBody, (req, res) => {
  const { event, payload } = req.body || {};
  if (typeof event !== 'string' || event === '') return res.status(400).json({ message: '"event" is required' });
  const sockets = agentNamespace.sockets.size;
  if (payload === undefined) agentNamespace.emit(event);
  else agentNamespace.emit(event, payload);
  res.json({ sent: sockets });
});

// Writes one raw Engine.IO message ("4" + packet) or a binary frame to every agent connection.
app.post('/dev/raw', jsonBody, (req, res) => {
  const { packet, binary } = req.body || {};
  const conns = new Set([...agentNamespace.sockets.values()].map((s) => s.conn));
  if (Number.isInteger(binary) && binary >= 0) {
    for (const conn of conns) conn.write(Buffer.alloc(binary, 0xab));
  } else if (typeof packet === 'string') {
    for (const conn of conns) conn.write(packet);
  } else {
    return res.status(400).json({ message: '"packet" (text) or "binary" (byte count) is required' });
  }
  res.json({ sent: conns.size });
});

app.get('/dev/events', (req, res) => {
  res.json({ events, connected: agentNamespace.sockets.size });
});

app.get('/dev/sockets', (req, res) => {
  res.json({ connected: agentNamespace.sockets.size });
});

app.post('/dev/fault', jsonBody, (req, res) => {
  const body = req.body || {};
  const done = {};
  if (body.clear === true) {
    faults.clear();
    done.cleared = true;
  }
  if (typeof body.reject_connections === 'boolean') {
    rejectConnections = body.reject_connections;
    done.reject_connections = rejectConnections;
  }
  if (typeof body.hold_upgrades === 'boolean') {
    holdUpgrades = body.hold_upgrades;
    if (!holdUpgrades) releaseHeldUpgrades();
    done.hold_upgrades = holdUpgrades;
  }
  if (body.revoke_tokens === true) {
    done.revoked = tokens.size;
    tokens.clear();
  }
  if (body.stop_pings === true) {
    // The connections stay open but the server falls silent: a half-open channel as a dropped
    // NAT flow leaves it. Its own ping timeout is stopped too, so it never closes them.
    const conns = new Set([...agentNamespace.sockets.values()].map((s) => s.conn));
    for (const conn of conns) {
      clearTimeout(conn.pingIntervalTimer);
      clearTimeout(conn.pingTimeoutTimer);
      conn.pingTimeoutTimer = null;
    }
    done.silenced = conns.size;
  }
  if (body.drop_sockets === true) {
    const conns = new Set([...agentNamespace.sockets.values()].map((s) => s.conn));
    for (const conn of conns) conn.close();
    done.dropped = conns.size;
  }
  if (body.route !== undefined) {
    if (typeof body.route !== 'string' || !/^[A-Z]+ \//.test(body.route)) {
      return res.status(400).json({ message: '"route" must read like "POST /api/agents/auth"' });
    }
    if (body.status !== undefined && !(Number.isInteger(body.status) && body.status >= 100 && body.status <= 599)) {
      return res.status(400).json({ message: '"status" must be an HTTP status code' });
    }
    faults.set(body.route, {
      route: body.route,
      status: body.status,
      body: body.body,
      delay_ms: Number.isFinite(body.delay_ms) ? body.delay_ms : 0,
      once: body.once === true,
    });
    done.route = body.route;
  }
  if (Object.keys(done).length === 0) {
    return res.status(400).json({
      message: 'expected "route", "clear", "drop_sockets", "reject_connections", "hold_upgrades", ' +
        '"revoke_tokens" or "stop_pings"',
    });
  }
  res.json({ ok: true, ...done, faults: [...faults.keys()] });
});

app.post('/dev/link', jsonBody, (req, res) => {
  const body = req.body || {};
  const next = { ...linkDefaults };
  for (const [key, value] of Object.entries(body)) {
    if (!(key in linkDefaults)) return res.status(400).json({ message: `unknown link setting "${key}"` });
    if (typeof value !== typeof linkDefaults[key] || (typeof value === 'number' && !(value >= 0))) {
      return res.status(400).json({ message: `"${key}" must be a ${typeof linkDefaults[key] === 'number' ? 'non-negative number' : 'boolean'}` });
    }
    next[key] = value;
  }
  link = next;
  totalBucket = new Bucket(link.total_rate_kbps);
  resetLinkStats();
  res.json({ ok: true, link });
});

app.get('/dev/link', (req, res) => {
  res.json({ link, ...linkStats });
});

app.post('/dev/reset', (req, res) => {
  link = { ...linkDefaults };
  totalBucket = new Bucket(0);
  resetLinkStats();
  events = [];
  faults.clear();
  rejectConnections = false;
  holdUpgrades = false;
  releaseHeldUpgrades();
  res.json({ ok: true });
});

app.use((req, res) => res.status(404).json({ message: 'not found' }));

// Malformed JSON bodies and handler failures.
app.use((err, req, res, next) => {
  if (res.headersSent) return next(err);
  if (err.type === 'entity.parse.failed') return res.status(400).json({ message: 'invalid JSON body' });
  if (err.status && err.status < 500) return res.status(err.status).json({ message: err.message });
  log(`error: ${err.stack || err}`);
  res.status(500).json({ message: 'internal error' });
});

// ---------------------------------------------------------------------------------------------
// Event channel

const server = http.createServer(app);
const io = new Server(server, {
  pingInterval: opts.pingInterval,
  pingTimeout: opts.pingTimeout,
  allowRequest: (req, callback) => {
    if (rejectConnections) return callback('connections rejected', false);
    callback(null, true);
  },
});

// engine.io answers a refused WebSocket upgrade with 400 whatever allowRequest says; put a
// 403 in front of its upgrade handler so a refused handshake reads the same on both transports.
const engineUpgrade = server.listeners('upgrade');
server.removeAllListeners('upgrade');
function releaseHeldUpgrades() {
  for (const socket of heldUpgrades) socket.destroy();
  heldUpgrades.clear();
}

server.on('upgrade', (req, socket, head) => {
  if (holdUpgrades) {
    // A dial that stalls: the request is taken and never answered.
    heldUpgrades.add(socket);
    socket.on('close', () => heldUpgrades.delete(socket));
    record('upgrade:held', null);
    return;
  }
  if (rejectConnections) {
    const body = JSON.stringify({ code: 4, message: 'connections rejected' });
    socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Type: application/json\r\n' +
      `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
    return;
  }
  for (const listener of engineUpgrade) listener.call(server, req, socket, head);
});

const agentNamespace = io.of('/agent');

agentNamespace.use((socket, next) => {
  const token = socket.handshake.query.token;
  if (typeof token === 'string' && tokens.has(token)) return next();
  next(new Error('invalid token'));
});

agentNamespace.on('connection', (socket) => {
  log(`agent connected (${agentNamespace.sockets.size} now)`);
  socket.onAny((event, ...args) => record(event, args[0]));
  socket.on('disconnect', (reason) => log(`agent disconnected: ${reason}`));
  socket.emit('agent:welcome', { message: 'Welcome, agent' });
});

// ---------------------------------------------------------------------------------------------
// Start

server.on('error', (err) => {
  process.stderr.write(`devstation: cannot listen: ${err.message}\n`);
  process.exit(1);
});

server.listen(opts.port, '127.0.0.1', () => {
  const { port } = server.address();
  process.stdout.write(`devstation listening on http://127.0.0.1:${port}\n`);
  log(`station ${station.station_id}, media ${station.media_dir}`);
});

// Ends with the process that started it (tests), should that one die without stopping us.
if (opts.exitWithParent) {
  const parent = process.ppid;
  setInterval(() => {
    if (process.ppid !== parent) process.exit(0);
  }, 500).unref();
}

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => process.exit(0));
}
