// The administration page for ISO images. Every name from disk is set as text,
// never as markup; every request goes to the CGI back end, one process each.
'use strict';

const CGI = 'cgi-bin/isoprofile.cgi';
const PAGE = 200; // entries of a folder per page
const FOLLOW_MS = 1500; // changes made elsewhere show up within two seconds
const $ = (id) => document.getElementById(id);

class ApiError extends Error {
  constructor(message, http, result) {
    super(message);
    this.http = http;
    this.result = result;
  }
}

// A request without a reply within this time is said as such and given up;
// the page does not wait for good. (A test may set a shorter time first.)
const ANSWER_MS = window.ISOPROFILE_ANSWER_MS || 15000;

// GET for what changes nothing, POST with a JSON body for the rest and for
// browsing (a path of the volumes may be longer than a query can carry).
async function api(op, params, change) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), ANSWER_MS);
  try {
    let res, data;
    try {
      if (change || op === 'browse') {
        res = await fetch(CGI + '?op=' + encodeURIComponent(op), {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(params || {}),
          credentials: 'same-origin',
          signal: abort.signal,
        });
      } else {
        const q = new URLSearchParams(Object.assign({ op }, params || {}));
        res = await fetch(CGI + '?' + q.toString(), { credentials: 'same-origin', signal: abort.signal });
      }
    } catch (e) {
      if (abort.signal.aborted) throw new ApiError(NO_ANSWER, 0, 'timeout');
      connection.lost();
      throw new ApiError(CONNECTION_LOST, 0, 'offline');
    }
    connection.back();
    if (res.status === 401 && op !== 'login') signIn.needed();
    try {
      data = await res.json();
    } catch (e) {
      if (abort.signal.aborted) throw new ApiError(NO_ANSWER, 0, 'timeout');
      throw new ApiError('the appliance answered ' + res.status + ' without a readable reply', res.status);
    }
    if (!data.ok) throw new ApiError(data.error.message, res.status, data.error.result);
    return data;
  } finally {
    clearTimeout(timer);
  }
}
const NO_ANSWER = 'the appliance does not answer (no reply within ' + ANSWER_MS / 1000 + ' seconds); try again in a moment';
const CONNECTION_LOST = 'the connection to the appliance is lost';

// A lost connection is said once, in a line of its own, until a request gets
// through again; the message of the user's last action stays below it.
const connection = {
  down: false,
  lost() {
    if (this.down) return;
    this.down = true;
    const c = $('connection');
    c.textContent = 'The connection to the appliance is lost. This page tries again every few seconds; ' +
      'what you do now is not sent.';
    c.hidden = false;
  },
  back() {
    if (!this.down) return;
    this.down = false;
    $('connection').hidden = true;
    loadList();
  },
};

// Signing in is needed from an address other than the appliance's own: the
// page shows the form in place of its work until a session is open.
const signIn = {
  shown: false,
  needed() {
    if (this.shown) return;
    this.shown = true;
    $('main').hidden = true;
    $('sign-out').hidden = true;
    $('signin-section').hidden = false;
    $('signin-password').focus();
  },
  async open(after) {
    this.shown = false;
    $('signin-section').hidden = true;
    $('main').hidden = false;
    $('sign-out').hidden = !after.signInNeeded;
    await loadList();
  },
};

async function start() {
  try {
    const s = await api('session');
    if (s.signInNeeded && !s.signedIn) { signIn.needed(); return; }
    await signIn.open(s);
  } catch (err) {
    if (err.http !== 401) sayError('The page cannot start', err);
  }
}

// ---- names and messages ----

// Control and direction-changing characters of a name, made visible: a name
// that holds U+202E cannot turn a sentence around, and a newline is not a space.
const DIRECTION_MARKS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
function visible(name) {
  return String(name)
    .replace(/[\u0000-\u001f]/g, (c) => String.fromCharCode(0x2400 + c.charCodeAt(0)))
    .replace(/\u007f/g, '\u2421')
    .replace(DIRECTION_MARKS, (c) => '[U+' + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0') + ']');
}

// A name inside a sentence: visible, and isolated from the text around it.
function nm(name) {
  return '\u2068' + visible(name) + '\u2069';
}

// A reply's message may hold names too; its own line breaks stay.
function visibleMessage(text) {
  return String(text).split('\n').map(visible).join('\n');
}

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

// A name as an element of its own: isolated, visible, whole on hover.
function nameEl(name, cls) {
  const b = el('bdi', visible(name), cls);
  b.title = visible(name);
  return b;
}

// The message line says what the last action did. A message may belong to a
// context (a form, a build); it goes when that context is settled. A failed
// action's message stays until the user acts again: what the page does on its
// own meanwhile (a reload, a poll) does not replace it.
const shown = { context: null, failure: false };

function say(text, kind, context) {
  const m = $('message');
  m.textContent = text;
  m.className = kind || 'info';
  m.hidden = false;
  shown.context = context || null;
  shown.failure = kind === 'error';
}

// What the page says of work it does on its own: never over a failure the user
// has not seen through, and nothing of a connection already said to be lost.
function sayAside(what, err) {
  if (shown.failure || (err && err.result === 'offline')) return;
  sayError(what, err);
  shown.failure = false;
}

function unsay(context) {
  if (shown.context && shown.context === context) {
    $('message').hidden = true;
    shown.context = null;
    shown.failure = false;
  }
}

function sayError(what, err, context) {
  say(what + ': ' + visibleMessage(err.message), 'error', context);
}

// Sizes in the tool's units (IEC), as everywhere on the page.
function bytes(n) {
  const units = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  if (i === 0) return n === 1 ? '1 byte' : n + ' bytes';
  return n.toFixed(1) + ' ' + units[i];
}

// A count with its noun, singular or plural: "1 file", "3 files".
function count(n, one, many) {
  return n + ' ' + (n === 1 ? one : many || one + 's');
}

const DISC_WORDS = { cd: 'CD', dvd: 'DVD', 'dvd-dl': 'dual-layer DVD' };
function discWord(sizeClass) {
  return DISC_WORDS[sizeClass] || sizeClass;
}

// The creation date a profile's id holds (YYYYmmddHHMMSS, UTC), in the
// browser's own time and words.
function createdText(id) {
  const t = String(id || '');
  const m = /^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})$/.exec(t);
  if (!m) return '';
  const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
  return d.toLocaleString(undefined, { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

// A path as the back end gave it: its bytes in hex when it is not UTF-8.
function pathParam(entry) {
  return entry.pathHex ? { pathHex: entry.pathHex } : { path: entry.path };
}

// Buttons stay disabled while the request they started runs: a second click
// does not send it twice. The focus, lost while its button was disabled, comes
// back to it once the request is done, unless the work moved it on purpose.
async function whileBusy(ids, work) {
  const buttons = ids.map($).filter((b) => b && !b.disabled);
  if (ids.some((id) => busyIds.has(id))) return undefined;
  const had = document.activeElement;
  ids.forEach((id) => busyIds.add(id));
  buttons.forEach((b) => { b.disabled = true; b.setAttribute('aria-busy', 'true'); });
  try {
    return await work();
  } finally {
    ids.forEach((id) => busyIds.delete(id));
    buttons.forEach((b) => { b.disabled = false; b.removeAttribute('aria-busy'); });
    if (state.selected) $('build').disabled = state.selected.status === 'building';
    const now = document.activeElement;
    if ((!now || now === document.body) && had && had !== document.body && document.contains(had) && !had.disabled &&
        had.offsetParent !== null) had.focus();
  }
}
const busyIds = new Set();

// ---- the profile list ----

// watched: builds whose end the page will say; stopping: those the user is
// stopping or deleting, whose end the page says itself.
// sequenced: parts of a split built one after another, whose ends the sequence says.
const state = { profiles: [], selected: null, polling: null, opening: 0, stamp: null, watched: new Set(), stopping: new Set(),
  sequenced: new Set() };

function statusText(p) {
  if (p.status === 'no image' && p.stopped) return 'stopped (no image)';
  if (p.status === 'built' && p.doesNotFit) return 'built (does not fit the disc)';
  return { new: 'new', building: 'building', built: 'built', 'no image': 'failed (no image)' }[p.status] || p.status;
}

// How a change names a profile: its directory, and who it is, so that a
// profile made since in the same directory is not taken for it.
function ref(p) {
  return { profile: p.directory, identity: p.identity };
}

// A row per profile, kept across redraws and updated in place: a click on a row
// is never lost to the redraws that follow a running build. The list is one
// stop of the Tab key; the arrow keys move inside it (a roving tabindex).
const rows = new Map();
const COLUMNS = ['col-name', 'col-created', 'col-status', 'col-progress', 'col-disc', 'col-dest path'];

function newRow(directory) {
  const tr = el('tr');
  tr.dataset.directory = directory;
  tr.tabIndex = -1;
  COLUMNS.forEach((c) => { tr.appendChild(el('td', null, c)); });
  tr.cells[0].appendChild(nameEl('', 'name'));
  const wrap = el('div', null, 'progress');
  wrap.setAttribute('role', 'progressbar');
  wrap.setAttribute('aria-valuemin', '0');
  wrap.setAttribute('aria-valuemax', '100');
  wrap.appendChild(el('div', null, 'bar'));
  wrap.appendChild(el('span', null, 'label'));
  tr.cells[3].appendChild(wrap);
  tr.addEventListener('click', () => { rowFocus(tr); openProfile(directory); });
  tr.addEventListener('focus', () => rowFocus(tr));
  tr.addEventListener('keydown', (e) => {
    if (e.target !== tr) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault(); // Space opens the row instead of scrolling the page
      openProfile(directory);
      return;
    }
    const all = Array.from(tr.parentNode.rows);
    const at = all.indexOf(tr);
    const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: all.length - 1, PageDown: at + 10, PageUp: at - 10 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    const next = all[Math.max(0, Math.min(all.length - 1, to))];
    if (next) next.focus();
  });
  return tr;
}

// The one row the Tab key reaches.
function rowFocus(tr) {
  state.rowFocus = tr.dataset.directory;
  for (const r of tr.parentNode ? tr.parentNode.rows : []) r.tabIndex = r === tr ? 0 : -1;
}

function fillRow(tr, p) {
  const set = (node, text) => { if (node.textContent !== text) node.textContent = text; };
  const name = tr.cells[0].firstChild;
  set(name, visible(p.name));
  name.title = visible(p.name);
  set(tr.cells[1], createdText(p.id));
  set(tr.cells[2], statusText(p));
  tr.cells[2].className = 'col-status status status-' + p.status.replace(' ', '-');
  const known = p.percentage !== null && p.percentage !== undefined;
  const pct = known ? p.percentage : 0;
  const wrap = tr.cells[3].firstChild;
  wrap.firstChild.style.width = pct + '%';
  set(wrap.lastChild, known ? pct + ' %' : '–');
  wrap.setAttribute('aria-label', 'Build progress of ' + visible(p.name));
  if (known) {
    wrap.setAttribute('aria-valuenow', String(pct));
    wrap.removeAttribute('aria-valuetext');
  } else {
    wrap.removeAttribute('aria-valuenow');
    wrap.setAttribute('aria-valuetext', 'not built');
  }
  set(tr.cells[4], discWord(p.sizeClass));
  set(tr.cells[5], visible(p.destination));
  tr.cells[5].title = visible(p.destination);
  tr.className = state.selected && state.selected.directory === p.directory ? 'selected' : '';
  tr.setAttribute('aria-label', visible(p.name) + ', created ' + createdText(p.id) + ', ' + statusText(p));
}

// The order of the list: a column and its direction, newest first at the start.
const sorting = { key: 'created', descending: true };
const STATUS_ORDER = { building: 0, new: 1, 'no image': 2, built: 3 };
const SIZE_ORDER = { cd: 0, dvd: 1, 'dvd-dl': 2 };
const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

function compareProfiles(a, b) {
  let c = 0;
  if (sorting.key === 'name') c = collator.compare(a.name, b.name);
  else if (sorting.key === 'status') c = (STATUS_ORDER[a.status] ?? 9) - (STATUS_ORDER[b.status] ?? 9);
  else if (sorting.key === 'size') c = (SIZE_ORDER[a.sizeClass] ?? 9) - (SIZE_ORDER[b.sizeClass] ?? 9);
  if (c === 0) c = String(a.id).localeCompare(String(b.id));
  if (c === 0) c = a.directory < b.directory ? -1 : a.directory > b.directory ? 1 : 0;
  return sorting.descending ? -c : c;
}

function sortBy(key) {
  sorting.descending = sorting.key === key ? !sorting.descending : key === 'created';
  sorting.key = key;
  for (const th of $('profiles').tHead.rows[0].cells) {
    const b = th.querySelector('button.sort');
    if (!b) continue;
    th.setAttribute('aria-sort', b.dataset.key !== key ? 'none' : sorting.descending ? 'descending' : 'ascending');
  }
  renderList();
}

function renderList() {
  const body = $('profiles').tBodies[0];
  const filter = $('filter').value.toLowerCase();
  const present = new Set(state.profiles.map((p) => p.directory));
  for (const dir of rows.keys()) if (!present.has(dir)) rows.delete(dir);
  let i = 0, tabbed = null;
  for (const p of state.profiles.slice().sort(compareProfiles)) {
    if (filter && !p.name.toLowerCase().includes(filter)) continue;
    let tr = rows.get(p.directory);
    if (!tr) { tr = newRow(p.directory); rows.set(p.directory, tr); }
    fillRow(tr, p);
    if (body.rows[i] !== tr) body.insertBefore(tr, body.rows[i] || null);
    if (p.directory === state.rowFocus) tabbed = tr;
    i++;
  }
  while (body.rows.length > i) body.deleteRow(i);
  if (!tabbed && i) tabbed = (state.selected && rows.get(state.selected.directory)) || body.rows[0];
  if (tabbed && tabbed.parentNode === body) {
    for (const r of body.rows) if ((r === tabbed) !== (r.tabIndex === 0)) r.tabIndex = r === tabbed ? 0 : -1;
  }
  const n = state.profiles.length;
  $('no-profiles').hidden = n > 0;
  $('no-match').hidden = !(n > 0 && i === 0);
  if (n > 0 && i === 0) $('no-match').textContent = 'No profile matches ' + nm($('filter').value) + '.';
  $('profiles').hidden = i === 0;
  $('profile-count').textContent = i === n ? '(' + n + ')' : '(' + i + ' of ' + n + ')';
}

async function loadList() {
  try {
    const data = await api('list');
    state.profiles = data.profiles;
    state.stamp = data.stamp;
    renderList();
    followSelected();
    settleWatched();
    pollIfBuilding();
  } catch (err) {
    sayAside('The profiles cannot be listed', err);
  }
}

// The profile shown, with what the list now says of it; what only its status
// reply told (the image) is kept while it is built. One deleted or replaced
// elsewhere is closed at once, and the user is told.
function followSelected() {
  const sel = state.selected;
  if (!sel) return;
  const now = state.profiles.find((p) => p.directory === sel.directory);
  if (!now || now.identity !== sel.identity) {
    closeDetail();
    say((now ? 'The profile ' + nm(sel.name) + ' was replaced by another one elsewhere: ' +
      'open the one now listed to work on it.' : 'The profile ' + nm(sel.name) + ' was deleted elsewhere.'), 'warning');
    return;
  }
  const merged = Object.assign({}, sel, now);
  if (merged.status !== 'built') { delete merged.image; delete merged.imageBytes; state.imageAsked = null; }
  showDetail(merged, false);
  // The list carries no image: a build that ended between two polls (a fast
  // one, or one made elsewhere) has its image asked for once.
  if (merged.status === 'built' && !merged.image && state.imageAsked !== merged.directory) {
    state.imageAsked = merged.directory;
    api('status', { profile: merged.directory }).then((s) => {
      if (stillShown(merged) && s.status === 'built') showDetail(Object.assign({}, state.selected, s), false);
    }, () => {});
  }
}

function stillShown(p) {
  return state.selected && state.selected.directory === p.directory && state.selected.identity === p.identity;
}

// While a build runs, its status is polled once a second.
function pollIfBuilding() {
  const building = state.profiles.some((p) => p.status === 'building');
  if (building && !state.polling) state.polling = setInterval(pollBuilds, 1000);
  if (!building && state.polling) { clearInterval(state.polling); state.polling = null; }
}

// A build this page started or saw running: its end is said, with the
// reason when it failed, however quickly that came.
function buildEnded(p, s) {
  state.watched.delete(p.directory);
  if (s.status === 'built') {
    const skipped = s.skipped && s.skipped.length;
    say('Built ' + nm(s.image || p.name) + (s.imageBytes ? ' (' + bytes(s.imageBytes) + ')' : '') +
      (s.doesNotFit ? ', ' + visibleMessage(s.doesNotFit) : '') +
      (skipped ? '. genisoimage left out files it could not read: ' + s.skipped.map(visible).join('; ') : '.'),
    skipped || s.doesNotFit ? 'warning' : 'success', 'build');
  } else if (s.status === 'no image' && s.stopped) {
    say('The build of ' + nm(p.name) + ' was stopped. The previous image, if any, stays.', 'info', 'build');
  } else if (s.status === 'no image') {
    say('The build of ' + nm(p.name) + ' failed: ' + visibleMessage(s.failure || 'no image was made.'), 'error', 'build');
  }
}

async function settleWatched() {
  for (const dir of Array.from(state.watched)) {
    const p = state.profiles.find((x) => x.directory === dir);
    if (!p) { state.watched.delete(dir); continue; }
    if (p.status === 'building') continue;
    try {
      buildEnded(p, await api('status', { profile: dir }));
    } catch (err) {
      state.watched.delete(dir);
    }
  }
}

async function pollBuilds() {
  for (const p of state.profiles.filter((x) => x.status === 'building')) {
    if (!state.stopping.has(p.directory) && !state.sequenced.has(p.directory)) state.watched.add(p.directory);
    try {
      const s = await api('status', { profile: p.directory });
      Object.assign(p, s);
      if (s.status !== 'building' && state.watched.has(p.directory)) buildEnded(p, s);
    } catch (err) {
      if (err.http === 404) { await loadList(); return; }
      sayAside('The status of ' + nm(p.name) + ' cannot be read', err);
    }
  }
  renderList();
  followSelected();
  pollIfBuilding();
}

// Changes made elsewhere (the tool, another page): a cheap stamp of the
// catalogue's folders, and the list again when it moved.
async function followChanges() {
  if (document.hidden || state.following || signIn.shown) return;
  state.following = true;
  try {
    const c = await api('changes');
    if (state.stamp !== null && c.stamp !== state.stamp) await loadList();
  } catch (err) {
    // The next round tries again; a lasting fault shows with the next list.
  } finally {
    state.following = false;
  }
}

// ---- one profile ----

function showDetail(p, fresh) {
  state.selected = p;
  $('detail-section').hidden = false;
  $('main').classList.add('detail-open');
  $('detail-title').textContent = visible(p.name);
  const facts = $('detail-facts');
  const image = p.image ? visible(p.image) + ' (' + bytes(p.imageBytes) + ')' : p.status === 'built' ? '…' : '–';
  const facts_of = [['Created', createdText(p.id)], ['Status', statusText(p)], ['Disc', discWord(p.sizeClass)],
    ['Destination', visible(p.destination)], ['Image', image]];
  const put = (into, list) => {
    into.replaceChildren();
    for (const [k, v] of list) {
      into.appendChild(el('dt', k));
      const dd = el('dd');
      dd.appendChild(el('bdi', v));
      into.appendChild(dd);
    }
  };
  put(facts, facts_of);
  // What only a support case needs stays folded away.
  put($('detail-internal'), [['Profile folder', visible(p.directory)], ['Profile id', String(p.id)]]);
  const prog = $('detail-progress');
  prog.hidden = p.status !== 'building' && p.status !== 'built';
  const pct = p.percentage || 0;
  prog.querySelector('.bar').style.width = pct + '%';
  // A build with the checksum list first reads all of its data, then writes the image.
  prog.querySelector('.label').textContent =
    (p.status === 'building' && p.phase === 'checksums' ? 'checksums ' : '') + pct + ' %';
  prog.setAttribute('aria-valuenow', String(pct));
  if (!busyIds.has('build')) $('build').disabled = p.status === 'building';
  $('stop').hidden = p.status !== 'building';
  if (fresh) $('detail-title').focus();
  renderList();
}

function closeDetail() {
  const dir = state.selected && state.selected.directory;
  state.selected = null;
  $('detail-section').hidden = true;
  $('main').classList.remove('detail-open');
  renderList();
  return dir;
}

async function openProfile(directory) {
  const seq = ++state.opening; // only the last profile asked for is shown
  try {
    const s = await api('status', { profile: directory });
    if (seq !== state.opening) return;
    $('fill').hidden = true;
    $('findings').hidden = true;
    $('confirm').hidden = true;
    $('copy-form').hidden = true;
    $('rename-form').hidden = true;
    $('split-plan').hidden = true;
    $('split-offer').hidden = true; // until this profile's estimate says
    $('sel-undo').hidden = !(sel.undo && sel.undo.directory === directory);
    showDetail(s, true);
    await loadSelection(null);
  } catch (err) {
    sayError('The profile cannot be opened', err);
  }
}

// The buttons of a change to the shown profile: all of them wait for it.
const DETAIL_BUTTONS = ['add-sources', 'save', 'revert', 'estimate', 'check', 'build', 'stop', 'clean', 'copy', 'delete',
  'confirm-yes', 'copy-submit', 'rename-submit', 'settings-submit', 'split-open', 'split-confirm', 'sel-remove', 'sel-undo'];

// A change to a profile (the one shown, unless another is named), then the list
// again. The profile is taken when the change starts: the user may open another
// while it runs.
async function change(op, params, done, target) {
  const p = target || state.selected;
  if (!p) return null;
  return whileBusy(DETAIL_BUTTONS, async () => {
    const working = typeof opWorking[op] === 'function' ? opWorking[op](p) : opWorking[op];
    if (working) say(working + ' ' + nm(p.name) + '…', 'info');
    const ending = op === 'stop' || op === 'delete';
    if (ending) { state.stopping.add(p.directory); state.watched.delete(p.directory); }
    try {
      const data = await api(op, Object.assign(ref(p), params || {}), true);
      if (op === 'delete' && stillShown(p)) closeDetail();
      if (op === 'build') state.watched.add(p.directory);
      if (done) say(done(data, p), 'success', op === 'build' ? 'build' : null);
      await loadList();
      return data;
    } catch (err) {
      if (err.http === 409 && /replaced: reload/.test(err.message)) {
        if (stillShown(p)) closeDetail();
        say(opWords[op] + ' ' + nm(p.name) + ': this profile was replaced by another one meanwhile; ' +
          'nothing was done. The list is shown again: open the profile you mean.', 'error');
        await loadList();
      } else {
        sayError(opWords[op] + ' ' + nm(p.name), err);
      }
      return null;
    } finally {
      if (ending) state.stopping.delete(p.directory);
    }
  });
}

// Said while a slower request runs.
const opWorking = { add: 'Adding to', save: 'Saving', revert: 'Restoring', copy: 'Copying',
  build: 'Starting the build of', stop: 'Stopping the build of', split: 'Working out the discs of' };

const opWords = {
  add: 'Cannot add to', save: 'Cannot save', revert: 'Cannot revert', build: 'Cannot build',
  clean: 'Cannot clean up', delete: 'Cannot delete', copy: 'Cannot copy', stop: 'Cannot stop the build of',
  remove: 'Cannot remove from', rename: 'Cannot rename in', settings: 'Cannot change the settings of',
  undo: 'Cannot undo the removal in',
  split: 'Cannot split',
};

// ---- the selection of the profile shown: one folder of it at a time ----

const sel = { folder: null, offset: 0, renaming: null, settings: null, picked: new Map(), filterTimer: null, loading: 0 };

// The names a view gives where they matter to a reader: Joliet (Windows), UDF
// and Rock Ridge (Linux, macOS). ISO 9660's short upper-case names are what
// every image has beside them; only an entry it loses is worth a note.
const VIEW_WORDS = { Joliet: 'Windows readers (Joliet)', UDF: 'UDF readers', 'Rock Ridge': 'Linux and macOS (Rock Ridge)',
  'ISO 9660': 'plain ISO 9660 readers' };
function viewsText(views) {
  const parts = [];
  for (const [view, v] of Object.entries(views || {})) {
    if (view === 'ISO 9660' && !v.lost) continue;
    parts.push((VIEW_WORDS[view] || view) + (v.lost ? ': not shown' : ' show ' + nm(v.name)));
  }
  return parts.join('; ');
}

// The folder's levels, each a link to it; the last is where the view is.
function drawCrumbs(data, folder) {
  const ol = $('sel-crumbs');
  ol.replaceChildren();
  const levels = [{ label: 'Selection', to: null }];
  if (data.path) {
    const parts = String(data.path).split('/');
    parts.forEach((part, i) => {
      // A level of a name that is not UTF-8 is reached by Up, not by its text.
      const to = i === parts.length - 1 ? folder : data.pathHex ? undefined : { path: parts.slice(0, i + 1).join('/') };
      levels.push({ label: visible(part), to });
    });
  }
  levels.forEach((level, i) => {
    const li = el('li');
    if (i === levels.length - 1) {
      const here = el('bdi', level.label);
      here.setAttribute('aria-current', 'location');
      li.appendChild(here);
    } else if (level.to === undefined) {
      li.appendChild(el('bdi', level.label));
    } else {
      const a = el('a');
      a.href = '#';
      a.appendChild(el('bdi', level.label));
      a.addEventListener('click', (ev) => { ev.preventDefault(); openSelectionFolder(level.to); });
      li.appendChild(a);
    }
    ol.appendChild(li);
  });
}

// Another folder of the selection: its first page, no filter, nothing ticked.
function openSelectionFolder(folder) {
  $('sel-filter').value = '';
  return loadSelection(folder, 0, true);
}

function updateSelectionTools() {
  const n = sel.picked.size;
  $('sel-remove').disabled = n === 0 || busyIds.has('sel-remove');
  $('sel-remove').textContent = n ? 'Remove ' + count(n, 'selected entry', 'selected entries') : 'Remove selected';
  const boxes = Array.from($('sel-list').querySelectorAll('input[type=checkbox]'));
  $('sel-all').checked = boxes.length > 0 && boxes.every((b) => b.checked);
  $('sel-all').disabled = boxes.length === 0;
}

// A folder of the selection: its entries first (a quick reply), then the
// estimate and the names the views give (genisoimage runs for both).
async function loadSelection(folder, offset, moved) {
  const p = state.selected;
  if (!p) return;
  const params = Object.assign(ref(p), folder ? pathParam(folder) : {}, { offset: offset || 0, limit: PAGE });
  const filter = $('sel-filter').value;
  if (filter) params.filter = filter;
  const seq = ++sel.loading; // only the folder asked for last is shown
  try {
    const data = await api('selection', Object.assign({ quick: true }, params));
    if (!stillShown(p) || seq !== sel.loading) return;
    if (moved || sel.folder === null || !folder || (sel.folder && folder.path !== sel.folder.path)) sel.picked = new Map();
    sel.folder = folder;
    sel.offset = data.offset;
    drawCrumbs(data, folder);
    $('sel-up').disabled = !folder;
    showTotals(p, data);
    const list = $('sel-list');
    $('selection').appendChild($('rename-form')); // out of the entry it was opened at
    $('rename-form').hidden = true;
    list.replaceChildren();
    for (const e of data.entries) list.appendChild(selectionRow(e));
    if (!data.entries.length) {
      list.appendChild(el('li', filter ? 'No entry here matches ' + nm(filter) + '.' : 'Nothing selected here yet.', 'note'));
    }
    const pages = Math.max(1, Math.ceil(data.total / PAGE));
    $('sel-pager').hidden = pages === 1;
    $('sel-page').textContent = 'page ' + (Math.floor(data.offset / PAGE) + 1) + ' of ' + pages + ' (' + count(data.total, 'entry', 'entries') + ')';
    $('sel-prev').disabled = data.offset === 0;
    $('sel-next').disabled = data.offset + PAGE >= data.total;
    updateSelectionTools();
    fillSettings(data.settings);
    sel.settings = Object.assign({ directory: p.directory }, data.settings);
    const full = await api('selection', params);
    if (!stillShown(p) || seq !== sel.loading) return;
    showTotals(p, full);
    const rowsByKey = new Map(Array.from(list.querySelectorAll('li.entry')).map((li) => [li.dataset.key, li]));
    for (const e of full.entries) {
      const li = rowsByKey.get(entryKey(e));
      const v = li && viewsText(e.views);
      if (v) li.appendChild(el('span', v, 'views'));
    }
  } catch (err) {
    sayAside('The selection cannot be shown', err);
  }
}

function showTotals(p, data) {
  let totals = count(data.files, 'file') + ' in ' + count(data.folders, 'folder') + ', ' + bytes(data.bytes) + ' selected';
  if (data.estimate) {
    const e = data.estimate;
    totals += '; the image takes ' + bytes(e.imageBytes) + ' of a ' + discWord(e.sizeClass) + ' (' + bytes(e.sizeClassBytes) + ')';
    if (!e.fitsSizeClass) totals += ': larger than the disc';
  } else if (data.estimateFailed) {
    totals += '; no estimate: ' + visibleMessage(data.estimateFailed);
  } else if (data.quick) {
    totals += '; estimating the image…';
  }
  $('sel-totals').textContent = totals + (unsaved.has(p.directory) ? ' — changed, not saved yet' : '');
  if (data.quick) return;
  const over = data.estimate && !data.estimate.fitsSizeClass;
  $('split-offer').hidden = !over;
  if (!over) $('split-plan').hidden = true;
  if (over) {
    const e = data.estimate;
    $('split-offer-text').textContent = 'The image is larger than a ' + discWord(e.sizeClass) + ': split the selection into ' +
      'profiles of one disc each (about ' + Math.ceil(e.imageBytes / e.sizeClassBytes) + '), with an index of the set on every disc.';
  }
}

function entryKey(e) {
  return e.path + (e.pathHex || '');
}

function selectionRow(e) {
  const li = el('li', null, 'entry kind-' + e.kind);
  li.dataset.key = entryKey(e);
  const box = el('input');
  box.type = 'checkbox';
  box.checked = sel.picked.has(entryKey(e));
  box.setAttribute('aria-label', 'select ' + visible(e.name));
  box.addEventListener('change', () => {
    if (box.checked) sel.picked.set(entryKey(e), e); else sel.picked.delete(entryKey(e));
    updateSelectionTools();
  });
  li.appendChild(box);
  const name = el(e.kind === 'folder' ? 'a' : 'span', null, 'name');
  name.appendChild(nameEl(e.name));
  if (e.kind === 'folder') {
    name.appendChild(document.createTextNode('/'));
    name.href = '#';
    name.addEventListener('click', (ev) => { ev.preventDefault(); openSelectionFolder(e); });
  }
  li.appendChild(name);
  li.appendChild(el('span', bytes(e.bytes) + (e.kind === 'folder' ? ', ' + count(e.files, 'file') : ''), 'size'));
  if (e.sourceGone) li.appendChild(el('span', 'source gone', 'note'));
  const rename = el('button', 'Rename');
  rename.type = 'button';
  rename.setAttribute('aria-label', 'rename ' + visible(e.name));
  rename.addEventListener('click', () => {
    sel.renaming = e;
    sel.renameOpener = rename;
    $('rename-name').value = e.name;
    li.appendChild($('rename-form')); // the form opens at its entry
    $('rename-form').hidden = false;
    $('rename-name').select();
  });
  const remove = el('button', 'Remove', 'danger');
  remove.type = 'button';
  remove.setAttribute('aria-label', 'remove ' + visible(e.name));
  remove.addEventListener('click', () => removeEntries([e]));
  li.appendChild(rename);
  li.appendChild(remove);
  return li;
}

async function removeEntries(entries) {
  const what = entries.length === 1 ? nm(entries[0].name) : count(entries.length, 'entry', 'entries');
  const rowsNow = Array.from($('sel-list').children);
  const at = rowsNow.findIndex((li) => li.contains(document.activeElement));
  const r = await editSelection('remove', { entries: entries.map(pathParam) }, (d, q) => {
    // The last removal can be undone until the selection is saved or reverted.
    sel.undo = { directory: q.directory, what };
    $('sel-undo').textContent = 'Undo: put back ' + (entries.length === 1 ? visible(entries[0].name) : what);
    $('sel-undo').hidden = false;
    return 'Took ' + what + ' out of the selection of ' + nm(q.name) + '. Save the selection to keep it.';
  });
  if (r) for (const e of entries) sel.picked.delete(entryKey(e));
  updateSelectionTools();
  // The focus goes to the entry that took the removed one's place, or on.
  if (document.activeElement === document.body || !document.activeElement) {
    const left = $('sel-list').querySelectorAll('li.entry');
    const to = at >= 0 && left.length ? left[Math.min(at, left.length - 1)].querySelector('button.danger') : null;
    (to || $('sel-filter')).focus();
  }
  return r;
}

// Profiles changed since their last save, as far as this page knows. A save or
// a revert also ends what Undo can put back.
const unsaved = new Set();
const unsavedDelete = unsaved.delete.bind(unsaved);
unsaved.delete = (directory) => {
  if (sel.undo && sel.undo.directory === directory) { sel.undo = null; $('sel-undo').hidden = true; }
  return unsavedDelete(directory);
};

async function editSelection(op, params, done) {
  const p = state.selected;
  const r = await change(op, params, done);
  if (r) unsaved.add(p.directory);
  const here = op === 'remove' || op === 'rename' || op === 'undo';
  if (stillShown(p)) await loadSelection(here ? sel.folder : null, here ? sel.offset : 0);
  return r;
}

function fillSettings(s) {
  if (!s) return;
  $('set-size').value = s.size;
  $('set-dest').value = s.destination;
  for (const k of SETTING_FLAGS) $('set-' + k).checked = s[k];
  $('set-charset').value = s.charset;
}
const SETTING_FLAGS = ['rockRidge', 'followLinks', 'udf', 'jolietLong', 'allowLimitedSize', 'checksums'];

// ---- a selection larger than its disc, split into profiles of one disc each ----

const split = { plan: null, source: null, recovery: 0 };

function percent(part, whole) {
  return Math.round((1000 * part) / Math.max(whole, 1)) / 10;
}

// The discs as the split would make them: each one's fill, nothing made yet.
async function previewSplit() {
  const p = state.selected;
  const recovery = splitRecovery();
  const plan = await change('split', { preview: true, recovery }, (d, q) => 'The selection of ' + nm(q.name) + ' fits ' +
    d.discs.length + ' discs. Split it to make their profiles and build them one after another.');
  if (!plan || !stillShown(p)) return;
  split.plan = plan;
  split.source = p;
  split.recovery = recovery; // the parts are made as previewed
  $('split-plan-title').textContent = plan.discs.length + ' discs of a ' + plan.sizeClass + ' (' + bytes(plan.sizeClassBytes) + ' each)' +
    (plan.recovery ? '; ' + bytes(plan.recovery.recoveryBytes) + ' of recovery data, any ' + plan.recovery.level +
      (plan.recovery.level === 1 ? ' disc' : ' discs') + ' can be lost' + (plan.recovery.extraDisc ? ' (one disc holds recovery data only)' : '') : '');
  const list = $('split-discs');
  list.replaceChildren();
  for (const d of plan.discs) {
    const li = el('li');
    li.appendChild(nameEl(d.name, 'name'));
    const fill = el('div', null, 'fill');
    fill.setAttribute('aria-hidden', 'true'); // the text beside says the same
    const bar = el('div', null, 'fill-bar');
    bar.style.width = Math.min(100, percent(d.imageBytes, plan.sizeClassBytes)) + '%';
    fill.appendChild(bar);
    li.appendChild(fill);
    const n = d.items.length;
    li.appendChild(el('span', bytes(d.imageBytes) + ', ' + percent(d.imageBytes, plan.sizeClassBytes) + ' % of the disc; ' +
      (d.recoveryOnly ? 'recovery data only' : n + (n === 1 ? ' entry: ' : ' entries: ') +
        d.items.slice(0, 5).map((i) => visible(i.path)).join(', ') + (n > 5 ? ', …' : '')), 'detail'));
    list.appendChild(li);
  }
  $('split-confirm').textContent = 'Split into ' + plan.discs.length + ' discs and build them';
  $('split-plan').hidden = false;
  $('split-confirm').focus();
}

// The recovery choice of the split: level 1, or none.
function splitRecovery() {
  return $('split-recovery').checked ? 1 : 0;
}

async function confirmSplit() {
  const p = split.source;
  if (!p || !stillShown(p)) return;
  const made = await change('split', { recovery: split.recovery }, (d, q) => 'Made ' + d.discs.length + ' profiles from the selection of ' +
    nm(q.name) + '; building them one after another.');
  $('split-plan').hidden = true;
  if (made) await buildInSequence(p.name, made.discs.map((d) => d.profile));
}

function sequenceRow(part) {
  const li = el('li');
  li.appendChild(nameEl(part.name, 'name'));
  const wrap = el('div', null, 'progress');
  wrap.setAttribute('role', 'progressbar');
  wrap.setAttribute('aria-valuemin', '0');
  wrap.setAttribute('aria-valuemax', '100');
  wrap.setAttribute('aria-label', 'Build progress of ' + visible(part.name));
  wrap.appendChild(el('div', null, 'bar'));
  wrap.appendChild(el('span', '–', 'label'));
  li.appendChild(wrap);
  li.appendChild(el('span', 'waiting', 'detail'));
  return li;
}

function showPartProgress(li, pct, text, cls) {
  const wrap = li.querySelector('.progress');
  wrap.firstChild.style.width = pct + '%';
  wrap.lastChild.textContent = pct + ' %';
  wrap.setAttribute('aria-valuenow', String(pct));
  li.querySelector('.detail').textContent = text;
  li.className = cls || '';
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Builds the parts one after another, each followed to its end; the first that
// does not end with a whole image that fits its disc stops the sequence.
async function buildInSequence(setName, parts) {
  $('sequence-section').hidden = false;
  $('sequence-title').textContent = 'Building the ' + parts.length + ' discs of ' + visible(setName);
  const list = $('sequence-list');
  list.replaceChildren();
  const rowsOf = parts.map((part) => { const li = sequenceRow(part); list.appendChild(li); return li; });
  $('sequence-close').disabled = true;
  $('sequence-title').focus();
  parts.forEach((part) => state.sequenced.add(part.directory));
  const failed = (k, why) => {
    showPartProgress(rowsOf[k], 0, 'failed: ' + why, 'failed');
    for (let j = k + 1; j < parts.length; j++) rowsOf[j].querySelector('.detail').textContent = 'not built';
    say('Disc ' + (k + 1) + ' of ' + parts.length + ' (' + nm(parts[k].name) + ') was not built: ' + why +
      (k + 1 < parts.length ? ' The discs after it were not built; build them from their profiles.' : ''), 'error', 'build');
  };
  try {
    for (let k = 0; k < parts.length; k++) {
      const part = parts[k];
      showPartProgress(rowsOf[k], 0, 'starting the build…', 'building');
      try {
        await api('build', ref(part), true);
      } catch (err) {
        failed(k, visibleMessage(err.message));
        return false;
      }
      await loadList();
      let s;
      for (;;) {
        try {
          s = await api('status', { profile: part.directory });
        } catch (err) {
          failed(k, visibleMessage(err.message));
          return false;
        }
        if (s.status !== 'building') break;
        showPartProgress(rowsOf[k], s.percentage || 0, 'building', 'building');
        await pause(1000);
      }
      let why = null;
      if (s.status === 'no image') why = s.stopped ? 'its build was stopped.' : visibleMessage(s.failure || 'no image was made.');
      else if (s.status !== 'built') why = 'its build ended as ' + statusText(s) + '.';
      else if (s.doesNotFit) why = visibleMessage(s.doesNotFit);
      else if (s.skipped && s.skipped.length) why = 'genisoimage left out files it could not read: ' + s.skipped.map(visible).join('; ');
      if (why) { failed(k, why); return false; }
      showPartProgress(rowsOf[k], 100, 'built ' + visible(s.image) + ' (' + bytes(s.imageBytes) + ')', 'built');
    }
    say('Built all ' + parts.length + ' discs of ' + nm(setName) + ', each in its destination folder.', 'success', 'build');
    return true;
  } finally {
    parts.forEach((part) => state.sequenced.delete(part.directory));
    $('sequence-close').disabled = false;
    await loadList();
  }
}

// The finding's entry renamed in the image, as the check proposed.
async function renameFromFinding(f) {
  await editSelection('rename', Object.assign(f.pathHex ? { pathHex: f.pathHex } : { path: f.path }, { name: f.renameTo }),
    (d, q) => 'Renamed to ' + nm(f.renameTo) + ' in the image of ' + nm(q.name) + '. Save the selection to keep it.');
  await check();
}

// A result shown beside the buttons, brought into view; its heading takes the
// focus when the button that asked for it is gone or disabled.
function showResult(box) {
  box.hidden = false;
  box.scrollIntoView({ block: 'nearest' });
}

async function estimate() {
  const p = state.selected;
  await whileBusy(['estimate'], async () => {
    say('Estimating the size of ' + nm(p.name) + '…', 'info');
    try {
      const e = await api('estimate', { profile: p.directory, identity: p.identity });
      const figures = bytes(e.imageBytes) + ' of a ' + discWord(e.sizeClass) + ' (' + bytes(e.sizeClassBytes) + ')';
      if (!stillShown(p)) { say('Estimated ' + nm(p.name) + ': ' + figures + '.', 'info'); return; }
      const fill = $('fill');
      const scale = Math.max(e.sizeClassBytes, e.imageBytes, 1);
      const bar = fill.querySelector('.fill-bar');
      bar.style.width = Math.min(100, (100 * e.imageBytes) / scale) + '%';
      bar.className = 'fill-bar' + (e.fitsSizeClass && e.fitsFreeSpace ? '' : ' over');
      fill.querySelector('.fill-free').style.left = Math.min(100, (100 * e.freeBytes) / scale) + '%';
      fill.querySelector('.fill-free').hidden = e.freeBytes >= scale;
      let text = 'The image will take ' + figures + '; ' + bytes(e.freeBytes) + ' ' +
        (e.freeBytes === 1 ? 'is' : 'are') + ' free on ' + e.volume + '.';
      if (!e.fitsSizeClass) text += ' It is larger than the disc: remove some entries or choose a larger disc in the settings.';
      if (!e.fitsFreeSpace) text += ' There is not enough free space for it: free some room first.';
      $('fill-text').textContent = text;
      showResult(fill);
      say('Estimated ' + nm(p.name) + ': ' + figures + (e.fitsSizeClass ? '' : ', larger than the disc') +
        (e.fitsFreeSpace ? '.' : '; not enough free space.'), e.fitsSizeClass && e.fitsFreeSpace ? 'success' : 'warning');
    } catch (err) {
      sayError('Cannot estimate ' + nm(p.name), err);
    }
  });
}

async function check() {
  const p = state.selected;
  await whileBusy(['check'], async () => {
    say('Checking ' + nm(p.name) + '…', 'info');
    try {
      const c = await api('check', { profile: p.directory, identity: p.identity });
      const errors = c.findings.filter((f) => f.severity === 'error').length;
      const summary = !c.findings.length ? 'nothing to report: every reader will get the selection'
        : count(c.findings.length, 'finding') + (errors ? ', ' + count(errors, 'error') : '');
      if (!stillShown(p)) { say('Checked ' + nm(p.name) + ': ' + summary + '.', c.errors ? 'error' : 'info'); return; }
      const list = $('findings-list');
      list.replaceChildren();
      for (const f of c.findings) {
        const li = el('li', f.severity + ': ' + visibleMessage(f.text), f.severity);
        if (f.renameTo) {
          const b = el('button', 'Rename');
          b.type = 'button';
          b.setAttribute('aria-label', 'rename to ' + visible(f.renameTo));
          b.addEventListener('click', () => renameFromFinding(f));
          li.appendChild(b);
        }
        list.appendChild(li);
      }
      $('findings-summary').textContent = summary.charAt(0).toUpperCase() + summary.slice(1) + '.';
      showResult($('findings'));
      say(c.errors ? 'Checked ' + nm(p.name) + ': ' + summary + '; the errors would fail the build or lose files.'
        : 'Checked ' + nm(p.name) + ': ' + summary + '.', c.errors ? 'error' : 'success');
    } catch (err) {
      sayError('Cannot check ' + nm(p.name), err);
    }
  });
}

// ---- the folder picker: a modal dialog ----

const browser = { mode: 'sources', path: '', entry: null, offset: 0, total: 0, picked: new Map(), onChoose: null, opener: null };

async function browse(entry, offset, focusName, filtering) {
  try {
    // Another folder starts without the filter of the one before.
    const here = browser.entry ? entryKey(browser.entry) : '';
    if ((entry ? entryKey(entry) : '') !== here) $('browse-filter').value = '';
    const params = Object.assign(entry ? pathParam(entry) : {}, { offset: offset || 0, limit: PAGE });
    if ($('browse-filter').value) params.filter = $('browse-filter').value;
    const data = await api('browse', params);
    browser.entry = entry ? Object.assign({}, entry, { path: data.path, pathHex: data.pathHex }) : null;
    browser.offset = data.offset;
    browser.total = data.total;
    browser.parent = data.parent ? { path: data.parent, pathHex: data.parentHex } : null;
    drawPickerCrumbs(entry ? data : null);
    $('browse-free').textContent = entry ? bytes(data.freeBytes) + ' free on ' + data.volume + '.' : '';
    const list = $('browse-list');
    list.replaceChildren();
    let first = null, wanted = null;
    for (const e of data.entries) {
      const li = el('li', null, 'entry kind-' + e.kind);
      const folder = e.kind === 'folder' || e.kind === 'link-folder';
      if (browser.mode === 'sources' && e.selectable && entry) {
        const box = el('input');
        box.type = 'checkbox';
        box.checked = browser.picked.has(e.path + (e.pathHex || ''));
        box.setAttribute('aria-label', 'select ' + visible(e.name));
        box.addEventListener('change', () => {
          const key = e.path + (e.pathHex || '');
          if (box.checked) browser.picked.set(key, e); else browser.picked.delete(key);
          updateChoose();
        });
        li.appendChild(box);
        first = first || box;
      }
      let name;
      if (folder) {
        name = el('a', null, 'name');
        name.href = '#';
        name.appendChild(nameEl(e.name));
        name.appendChild(document.createTextNode('/'));
        name.addEventListener('click', (ev) => { ev.preventDefault(); browse(e, 0); });
        first = first || name;
      } else {
        name = el('span', null, 'name');
        name.appendChild(nameEl(e.name));
      }
      if (focusName !== undefined && e.name === focusName) wanted = name;
      li.appendChild(name);
      if (!entry && e.freeBytes !== undefined) li.appendChild(el('span', bytes(e.freeBytes) + ' free', 'size'));
      if (e.size !== undefined) li.appendChild(el('span', bytes(e.size), 'size'));
      if (e.kind === 'link-outside') li.appendChild(el('span', 'link off the volumes: not offered', 'note'));
      if (e.kind === 'link-broken') li.appendChild(el('span', 'broken link: not offered', 'note'));
      if (e.invalidUtf8) li.appendChild(el('span', 'name not UTF-8', 'note'));
      list.appendChild(li);
    }
    if (!data.entries.length) {
      list.appendChild(el('li', params.filter ? 'No entry here matches ' + nm(params.filter) + '.' : 'This folder is empty.', 'note'));
    }
    const pages = Math.max(1, Math.ceil(data.total / PAGE));
    $('browse-page').textContent = 'page ' + (Math.floor(data.offset / PAGE) + 1) + ' of ' + pages + ' (' + data.total + ' entries)';
    $('browse-prev').disabled = data.offset === 0;
    $('browse-next').disabled = data.offset + PAGE >= data.total;
    $('browse-up').disabled = !entry;
    $('browse-mkdir').hidden = !entry;
    updateChoose();
    // Focus stays in the dialog, on the folder asked for or the first entry.
    const target = filtering ? $('browse-filter') : wanted || first || (entry ? $('browse-up') : $('browse-cancel'));
    target.focus();
  } catch (err) {
    sayError('Cannot open the folder', err, 'picker');
  }
}

// The picker's folder as its levels, each a link to it: the data volumes, the
// volume, the folders down to the one shown (not linked past a name that is not
// UTF-8, which only Up reaches).
function drawPickerCrumbs(data) {
  const nav = $('browse-path');
  nav.replaceChildren();
  const link = (label, to) => {
    const a = el('a');
    a.href = '#';
    a.appendChild(el('bdi', label));
    a.addEventListener('click', (ev) => { ev.preventDefault(); browse(to, 0); });
    return a;
  };
  if (!data) { nav.appendChild(el('span', 'The data volumes')); return; }
  nav.appendChild(link('The data volumes', null));
  const parts = String(data.path).replace(/^\/mnt\/HD\//, '').split('/');
  parts.forEach((part, i) => {
    const sep = el('span', '/');
    sep.setAttribute('aria-hidden', 'true');
    nav.appendChild(sep);
    if (i === parts.length - 1) {
      const here = el('bdi', visible(part));
      here.setAttribute('aria-current', 'location');
      nav.appendChild(here);
    } else if (data.pathHex) {
      nav.appendChild(el('bdi', visible(part)));
    } else {
      nav.appendChild(link(visible(part), { path: '/mnt/HD/' + parts.slice(0, i + 1).join('/') }));
    }
  });
  if (data.invalidUtf8) nav.appendChild(el('span', '  (the name is not UTF-8: shown with \ufffd in place of its bytes)'));
}

function updateChoose() {
  const boxes = Array.from($('browse-list').querySelectorAll('input[type=checkbox]'));
  $('browse-all-label').hidden = browser.mode !== 'sources' || boxes.length === 0;
  $('browse-all').checked = boxes.length > 0 && boxes.every((x) => x.checked);
  const b = $('browse-choose');
  if (browser.mode === 'sources') {
    b.textContent = 'Add ' + browser.picked.size + ' selected';
    b.disabled = browser.picked.size === 0;
  } else {
    b.textContent = 'Choose this folder';
    b.disabled = !browser.entry;
  }
}

function openBrowser(mode, title, onChoose) {
  browser.mode = mode;
  browser.picked = new Map();
  browser.onChoose = onChoose;
  browser.opener = document.activeElement;
  $('browse-replace-label').hidden = mode !== 'sources';
  $('browse-replace').checked = false;
  $('browse-keep-all-label').hidden = mode !== 'sources';
  $('browse-keep-all').checked = false;
  $('mkdir-form').hidden = true;
  $('browse-filter').value = '';
  browser.entry = null;
  $('browser-title').textContent = title;
  const dialog = $('browser-section');
  if (!dialog.open) dialog.showModal();
  browse(null, 0);
}

// Closing the picker gives focus back to what opened it (or what the caller names).
function closeBrowser(focusTo) {
  const dialog = $('browser-section');
  if (dialog.open) dialog.close();
  unsay('picker');
  const to = focusTo || browser.opener;
  if (to && document.contains(to) && !to.disabled) to.focus();
}

async function makeFolder() {
  if (!browser.entry) return;
  const name = $('mkdir-name').value;
  await whileBusy(['mkdir-submit'], async () => {
    try {
      const made = await api('mkdir', Object.assign(pathParam(browser.entry), { name }), true);
      $('mkdir-form').hidden = true;
      $('mkdir-name').value = '';
      say('Made the folder ' + nm(made.name) + '.', 'success', 'picker');
      await browse(browser.entry, 0, made.name);
    } catch (err) {
      sayError('Cannot make the folder ' + nm(name), err, 'picker');
    }
  });
}

// ---- which disc of which set holds a file, from the sets' indexes on the volumes ----

async function findFile(ev) {
  ev.preventDefault();
  const name = $('find-name').value;
  const list = $('find-results');
  list.replaceChildren();
  let d;
  try {
    d = await api('find', { name });
  } catch (e) {
    sayError('Cannot search the disc sets', e);
    return;
  }
  if (!d.files.length) list.appendChild(el('li', 'No disc set on the volumes holds ' + visible(name) + '.'));
  for (const f of d.files) {
    const li = el('li');
    li.appendChild(nameEl(f.path, 'name'));
    li.appendChild(el('span', ' disc ' + f.disc + ' of ' + f.discs + ' (' + visible(f.discName) + ') of the set ' +
      visible(f.set) + ', ' + bytes(f.bytes), 'detail'));
    list.appendChild(li);
  }
}

// ---- wiring ----

function wireSignIn() {
  $('signin-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    whileBusy(['signin-submit'], async () => {
      try {
        await api('login', { password: $('signin-password').value }, true);
        $('signin-password').value = '';
        unsay('sign-in');
        await signIn.open({ signInNeeded: true });
        $('filter').focus();
      } catch (err) {
        sayError('Not signed in', err, 'sign-in');
        $('signin-password').select();
      }
    });
  });
  $('sign-out').addEventListener('click', async () => {
    try {
      await api('logout', {}, true);
      closeDetail();
      say('Signed out.', 'info', 'sign-in');
      signIn.needed();
    } catch (err) {
      sayError('Not signed out', err);
    }
  });
}

function wire() {
  wireSignIn();
  $('filter').addEventListener('input', renderList);
  for (const b of $('profiles').querySelectorAll('button.sort')) b.addEventListener('click', () => sortBy(b.dataset.key));
  $('find-form').addEventListener('submit', findFile);
  $('new-profile').addEventListener('click', () => {
    $('create-section').hidden = false;
    $('create-name').focus();
  });
  $('create-cancel').addEventListener('click', () => { $('create-section').hidden = true; unsay('create'); $('new-profile').focus(); });
  $('pick-dest').addEventListener('click', () => openBrowser('dest', 'Choose the destination folder', (entry) => {
    if (entry.pathHex) {
      say('That folder\'s name is not UTF-8, which a profile cannot hold: choose another.', 'error', 'create');
      return;
    }
    $('create-dest').value = entry.path;
    unsay('create'); // "choose a destination first" is settled
  }));
  $('create-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    whileBusy(['create-submit'], async () => {
      const params = { name: $('create-name').value, dest: $('create-dest').value, size: $('create-size').value,
        charset: $('opt-charset').value };
      for (const k of ['rockRidge', 'followLinks', 'udf', 'jolietLong', 'allowLimitedSize']) params[k] = $('opt-' + k).checked;
      if (!params.dest) { say('Choose a destination folder first (“Choose…”).', 'error', 'create'); $('pick-dest').focus(); return; }
      try {
        const p = await api('create', params, true);
        $('create-section').hidden = true;
        $('create-form').reset();
        say('Created ' + nm(p.name) + '. Now add folders or files to it.' +
          (p.warnings.length ? ' Note: ' + p.warnings.map(visibleMessage).join('; ') : ''), p.warnings.length ? 'warning' : 'success');
        await loadList();
        await openProfile(p.directory);
      } catch (err) {
        sayError('Cannot create the profile', err, 'create');
      }
    });
  });
  $('add-sources').addEventListener('click', () => {
    const target = state.selected;
    openBrowser('sources', 'Choose folders and files to add to ' + nm(target.name), async (_, picked) => {
      const n = picked.length;
      const d = await change('add', { sources: picked.map(pathParam), replace: $('browse-replace').checked,
        keepAll: $('browse-keep-all').checked }, (d, p) => 'Added ' + n + ' to ' + nm(p.name) + '. Save the selection to keep it.', target);
      if (!d) return;
      unsaved.add(target.directory);
      // What was not added as it is on the volume, each named; the first 20 of each kind.
      const notes = [];
      const some = (list, what) => {
        if (!list.length) return;
        notes.push(what + ' (' + list.length + '):\n  ' + list.slice(0, 20).map(visible).join('\n  ') + (list.length > 20 ? '\n  …' : ''));
      };
      some(d.replaced, 'Replaced');
      some(d.leftOut, 'Left out');
      some(d.changed, 'Added other than on the volume');
      some(d.litter, 'Litter left out (tick “Keep litter” to keep it)');
      if (notes.length) say('Added ' + n + ' to ' + nm(target.name) + '. Save the selection to keep it.\n' + notes.join('\n'),
        d.leftOut.length ? 'warning' : 'success');
      if (stillShown(target)) await loadSelection(null);
    });
  });
  $('save').addEventListener('click', async () => {
    const p = state.selected;
    if (await change('save', {}, (d, q) => 'Saved the selection of ' + nm(q.name) + '.')) unsaved.delete(p.directory);
    if (stillShown(p)) await loadSelection(sel.folder);
  });
  $('revert').addEventListener('click', async () => {
    const p = state.selected;
    if (await change('revert', {}, (d, q) => 'Restored the saved selection of ' + nm(q.name) + '.')) unsaved.delete(p.directory);
    if (stillShown(p)) await loadSelection(null);
  });
  $('sel-up').addEventListener('click', () => {
    const f = sel.folder;
    if (!f) return;
    const parent = f.path.includes('/') ? f.path.slice(0, f.path.lastIndexOf('/')) : '';
    openSelectionFolder(parent && !f.pathHex ? { path: parent } : null);
  });
  $('sel-filter').addEventListener('input', () => {
    clearTimeout(sel.filterTimer);
    sel.filterTimer = setTimeout(() => loadSelection(sel.folder, 0), 250);
  });
  $('sel-prev').addEventListener('click', () => loadSelection(sel.folder, Math.max(0, sel.offset - PAGE)));
  $('sel-next').addEventListener('click', () => loadSelection(sel.folder, sel.offset + PAGE));
  $('sel-all').addEventListener('change', () => {
    const all = $('sel-all').checked;
    for (const box of $('sel-list').querySelectorAll('input[type=checkbox]')) if (box.checked !== all) box.click();
  });
  $('sel-remove').addEventListener('click', () => removeEntries(Array.from(sel.picked.values())));
  $('sel-undo').addEventListener('click', async () => {
    const r = await editSelection('undo', {}, (d, q) => {
      sel.undo = null;
      $('sel-undo').hidden = true;
      return 'Put back ' + (d.restored.length === 1 ? nm(d.restored[0].path) : count(d.restored.length, 'entry', 'entries')) +
        ' into the selection of ' + nm(q.name) + '. Save the selection to keep it.';
    });
    if (r && (document.activeElement === document.body || !document.activeElement)) $('sel-filter').focus();
  });
  $('rename-cancel').addEventListener('click', () => {
    $('rename-form').hidden = true;
    if (sel.renameOpener && document.contains(sel.renameOpener)) sel.renameOpener.focus();
  });
  $('rename-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    $('rename-form').hidden = true;
    const e = sel.renaming;
    const name = $('rename-name').value;
    const r = await editSelection('rename', Object.assign(pathParam(e), { name }),
      (d, q) => 'Renamed ' + nm(e.name) + ' to ' + nm(name) + ' in the image of ' + nm(q.name) +
        ' (the file keeps its name). Save the selection to keep it.');
    // The focus goes to the entry under its new name (or back to the one it was).
    const shownAs = visible(r ? name : e.name);
    const to = Array.from($('sel-list').querySelectorAll('button')).find((b) => b.getAttribute('aria-label') === 'rename ' + shownAs);
    if (to && (document.activeElement === document.body || !document.activeElement)) to.focus();
  });
  $('set-pick-dest').addEventListener('click', () => openBrowser('dest', 'Choose the destination folder', (entry) => {
    if (entry.pathHex) { say('That folder\'s name is not UTF-8, which a profile cannot hold: choose another.', 'error'); return; }
    $('set-dest').value = entry.path;
  }));
  $('settings-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const params = { size: $('set-size').value, charset: $('set-charset').value };
    if ($('set-dest').value) params.dest = $('set-dest').value;
    for (const k of SETTING_FLAGS) params[k] = $('set-' + k).checked;
    const p = state.selected;
    const r = await change('settings', params, (d, q) => 'Changed the settings of ' + nm(q.name) + '.' +
      (d.warnings.length ? ' Note: ' + d.warnings.map(visibleMessage).join('; ') : ''));
    if (r && stillShown(p)) await loadSelection(sel.folder);
  });
  $('estimate').addEventListener('click', estimate);
  $('split-open').addEventListener('click', previewSplit);
  $('split-confirm').addEventListener('click', confirmSplit);
  $('split-cancel').addEventListener('click', () => { $('split-plan').hidden = true; $('split-open').focus(); });
  $('sequence-close').addEventListener('click', () => { $('sequence-section').hidden = true; $('filter').focus(); });
  $('check').addEventListener('click', check);
  $('build').addEventListener('click', async () => {
    const p = state.selected;
    // A build saves the selection first.
    const d = await change('build', { oversize: $('build-oversize').checked }, (d, q) =>
      (d.savedFirst ? 'Saved the selection, then started the build of ' + nm(q.name) + '.'
        : 'The build of ' + nm(q.name) + ' started.') + ' It goes on if you leave this page.');
    if (d) unsaved.delete(p.directory);
  });
  $('stop').addEventListener('click', () => change('stop', {}, (d, p) => d.stoppedNow
    ? 'Stopped the build of ' + nm(p.name) + '. The previous image, if any, stays.'
    : 'The build of ' + nm(p.name) + ' had already ended.'));
  $('clean').addEventListener('click', () => change('clean', {}, (d, p) => 'Cleaned up ' + nm(p.name) +
    ': removed what its last build left in the work folder (its script and log). The selection, the settings and the image stay.'));
  $('copy').addEventListener('click', () => {
    $('copy-name').value = state.selected.name + ' copy';
    $('copy-form').hidden = false;
    $('copy-name').select();
  });
  $('copy-cancel').addEventListener('click', () => { $('copy-form').hidden = true; $('copy').focus(); });
  $('copy-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (busyIds.has('copy-submit')) return;
    const name = $('copy-name').value;
    const copied = await change('copy', { name }, (p) =>
      'Copied to ' + nm(p.name) + (p.warnings.length ? '. Note: ' + p.warnings.map(visibleMessage).join('; ') : '.'));
    if (copied) {
      $('copy-form').hidden = true;
      await openProfile(copied.directory);
    }
  });
  $('delete').addEventListener('click', () => {
    const building = state.selected.status === 'building';
    $('confirm-text').textContent = 'Delete the profile ' + nm(state.selected.name) + ' (created ' +
      createdText(state.selected.id) + ')?' +
      (building ? ' Its build will be stopped first.' : '') + ' Its image, if built, stays.';
    $('confirm').hidden = false;
    $('confirm-no').focus();
  });
  $('confirm-no').addEventListener('click', () => { $('confirm').hidden = true; $('delete').focus(); });
  $('confirm-yes').addEventListener('click', async () => {
    const done = await change('delete', {}, (d, p) => (d.stoppedBuild
      ? 'Stopped the build of ' + nm(p.name) + ', then deleted it.' : 'Deleted ' + nm(p.name) + '.'));
    $('confirm').hidden = true;
    if (done) $('filter').focus();
  });
  $('close-detail').addEventListener('click', () => {
    const dir = closeDetail();
    if (dir && rows.get(dir)) rows.get(dir).focus();
  });
  $('browse-up').addEventListener('click', () => browse(browser.parent, 0));
  $('browse-prev').addEventListener('click', () => browse(browser.entry, Math.max(0, browser.offset - PAGE)));
  $('browse-next').addEventListener('click', () => browse(browser.entry, browser.offset + PAGE));
  $('browse-cancel').addEventListener('click', () => closeBrowser());
  $('browser-section').addEventListener('cancel', (ev) => { ev.preventDefault(); closeBrowser(); }); // Escape
  // Tab and Shift+Tab go round inside the picker: focus never leaves it for the page behind.
  $('browser-section').addEventListener('keydown', (e) => {
    if (e.key !== 'Tab') return;
    const all = Array.from($('browser-section').querySelectorAll('a[href], button, input, select'))
      .filter((x) => !x.disabled && x.offsetParent !== null);
    if (!all.length) return;
    const first = all[0], last = all[all.length - 1];
    if (!e.shiftKey && document.activeElement === last) { e.preventDefault(); first.focus(); }
    if (e.shiftKey && document.activeElement === first) { e.preventDefault(); last.focus(); }
  });
  $('browse-filter').addEventListener('input', () => {
    clearTimeout(browser.filterTimer);
    browser.filterTimer = setTimeout(() => browse(browser.entry, 0, undefined, true), 250);
  });
  $('browse-all').addEventListener('change', () => {
    const all = $('browse-all').checked;
    for (const box of $('browse-list').querySelectorAll('input[type=checkbox]')) if (box.checked !== all) box.click();
  });
  $('browse-mkdir').addEventListener('click', () => { $('mkdir-form').hidden = false; $('mkdir-name').focus(); });
  $('mkdir-cancel').addEventListener('click', () => { $('mkdir-form').hidden = true; $('browse-mkdir').focus(); });
  $('mkdir-form').addEventListener('submit', (ev) => { ev.preventDefault(); makeFolder(); });
  $('browse-choose').addEventListener('click', async () => {
    const entry = browser.entry, picked = Array.from(browser.picked.values()), onChoose = browser.onChoose;
    closeBrowser();
    if (onChoose) await onChoose(entry, picked);
    if (browser.mode === 'sources' && !$('add-sources').disabled) $('add-sources').focus();
  });
  // Escape closes what is open, innermost first, and gives focus back to what opened it.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || $('browser-section').open) return;
    if (!$('confirm').hidden) { $('confirm').hidden = true; $('delete').focus(); } else if (!$('rename-form').hidden) {
      $('rename-cancel').click();
    } else if (!$('split-plan').hidden) {
      $('split-plan').hidden = true; $('split-open').focus();
    } else if (!$('copy-form').hidden) {
      $('copy-form').hidden = true; $('copy').focus();
    } else if (!$('create-section').hidden) {
      $('create-section').hidden = true; unsay('create'); $('new-profile').focus();
    } else if (state.selected) {
      const dir = closeDetail();
      if (rows.get(dir)) rows.get(dir).focus();
    }
  });
}

wire();
start();
setInterval(followChanges, FOLLOW_MS);
