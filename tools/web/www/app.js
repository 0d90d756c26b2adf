// The administration page for ISO images. Every name from disk is set as text,
// never as markup; every request goes to the CGI back end, one process each.
'use strict';

const CGI = 'cgi-bin/isoprofile.cgi';
const PAGE = 200; // entries of a folder per page
const $ = (id) => document.getElementById(id);

class ApiError extends Error {
  constructor(message, http, result) {
    super(message);
    this.http = http;
    this.result = result;
  }
}

// GET for what changes nothing, POST with a JSON body for the rest.
async function api(op, params, change) {
  let res;
  if (change) {
    res = await fetch(CGI + '?op=' + encodeURIComponent(op), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(params || {}),
      credentials: 'same-origin',
    });
  } else {
    const q = new URLSearchParams(Object.assign({ op }, params || {}));
    res = await fetch(CGI + '?' + q.toString(), { credentials: 'same-origin' });
  }
  let data;
  try {
    data = await res.json();
  } catch (e) {
    throw new ApiError('the server answered ' + res.status + ' without a readable reply', res.status);
  }
  if (!data.ok) throw new ApiError(data.error.message, res.status, data.error.result);
  return data;
}

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function say(text, kind) {
  const m = $('message');
  m.textContent = text;
  m.className = kind || 'info';
  m.hidden = false;
}

function sayError(what, err) {
  say(what + ': ' + err.message, 'error');
}

function bytes(n) {
  const units = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i === 0 ? n : n.toFixed(1)) + ' ' + units[i];
}

// A path as the back end gave it: its bytes in hex when it is not UTF-8.
function pathParam(entry) {
  return entry.pathHex ? { pathHex: entry.pathHex } : { path: entry.path };
}

// ---- the profile list ----

const state = { profiles: [], selected: null, polling: null, opening: 0 };

function statusText(p) {
  if (p.status === 'no image' && p.stopped) return 'stopped (no image)';
  if (p.status === 'built' && p.doesNotFit) return 'built (does not fit the disc)';
  return { new: 'new', building: 'building', built: 'built', 'no image': 'failed (no image)' }[p.status] || p.status;
}

// A row per profile, kept across redraws and updated in place: a click on a row
// is never lost to the redraws that follow a running build.
const rows = new Map();

function newRow(directory) {
  const tr = el('tr');
  tr.dataset.directory = directory;
  tr.tabIndex = 0;
  for (let i = 0; i < 5; i++) tr.appendChild(el('td'));
  tr.cells[4].className = 'path';
  const wrap = el('div', null, 'progress');
  wrap.setAttribute('role', 'progressbar');
  wrap.appendChild(el('div', null, 'bar'));
  wrap.appendChild(el('span', null, 'label'));
  tr.cells[2].appendChild(wrap);
  tr.addEventListener('click', () => openProfile(directory));
  tr.addEventListener('keydown', (e) => { if (e.key === 'Enter') openProfile(directory); });
  return tr;
}

function fillRow(tr, p) {
  const set = (cell, text) => { if (cell.textContent !== text) cell.textContent = text; };
  set(tr.cells[0], p.displayName);
  set(tr.cells[1], statusText(p));
  tr.cells[1].className = 'status status-' + p.status.replace(' ', '-');
  const known = p.percentage !== null && p.percentage !== undefined;
  const pct = known ? p.percentage : 0;
  const wrap = tr.cells[2].firstChild;
  wrap.firstChild.style.width = pct + '%';
  set(wrap.lastChild, known ? pct + ' %' : '–');
  wrap.setAttribute('aria-valuenow', String(pct));
  set(tr.cells[3], p.sizeClass);
  set(tr.cells[4], p.destination);
  tr.className = state.selected && state.selected.directory === p.directory ? 'selected' : '';
}

function renderList() {
  const body = $('profiles').tBodies[0];
  const filter = $('filter').value.toLowerCase();
  const present = new Set(state.profiles.map((p) => p.directory));
  for (const dir of rows.keys()) if (!present.has(dir)) rows.delete(dir);
  let i = 0;
  for (const p of state.profiles) {
    if (filter && !p.displayName.toLowerCase().includes(filter)) continue;
    let tr = rows.get(p.directory);
    if (!tr) { tr = newRow(p.directory); rows.set(p.directory, tr); }
    fillRow(tr, p);
    if (body.rows[i] !== tr) body.insertBefore(tr, body.rows[i] || null);
    i++;
  }
  while (body.rows.length > i) body.deleteRow(i);
  $('no-profiles').hidden = state.profiles.length > 0;
  const n = state.profiles.length;
  $('profile-count').textContent = i === n ? '(' + n + ')' : '(' + i + ' of ' + n + ')';
}

async function loadList() {
  try {
    const data = await api('list');
    state.profiles = data.profiles;
    renderList();
    refreshDetail();
    pollIfBuilding();
  } catch (err) {
    sayError('The profiles cannot be listed', err);
  }
}

// The profile shown, with what the list now says of it; what only its status
// reply told (the image) is kept while it is built.
function refreshDetail() {
  if (!state.selected) return;
  const now = state.profiles.find((p) => p.directory === state.selected.directory);
  if (!now) return;
  const merged = Object.assign({}, state.selected, now);
  if (merged.status !== 'built') { delete merged.image; delete merged.imageBytes; }
  showDetail(merged);
}

function stillShown(p) {
  return state.selected && state.selected.directory === p.directory;
}

// While a build runs, its status is polled once a second.
function pollIfBuilding() {
  const building = state.profiles.some((p) => p.status === 'building');
  if (building && !state.polling) state.polling = setInterval(pollBuilds, 1000);
  if (!building && state.polling) { clearInterval(state.polling); state.polling = null; }
}

async function pollBuilds() {
  for (const p of state.profiles.filter((x) => x.status === 'building')) {
    try {
      const s = await api('status', { profile: p.directory });
      Object.assign(p, s);
      const warned = (s.skipped && s.skipped.length) || s.doesNotFit;
      if (s.status === 'built') say('Built ' + (s.image || p.displayName) + (s.imageBytes ? ' (' + bytes(s.imageBytes) + ')' : '') +
        (s.doesNotFit ? ', ' + s.doesNotFit : '') +
        (s.skipped && s.skipped.length ? '. genisoimage left out files it could not read: ' + s.skipped.join('; ') : '.'),
        warned ? 'warning' : 'success');
      if (s.status === 'no image' && s.stopped) say('The build of ' + p.displayName + ' was stopped. The previous image, if any, stays.', 'info');
      else if (s.status === 'no image') say('The build of ' + p.displayName + ' failed. ' + (s.failure || ''), 'error');
    } catch (err) {
      if (err.http === 404) { await loadList(); return; }
      sayError('The status of ' + p.displayName + ' cannot be read', err);
    }
  }
  renderList();
  refreshDetail();
  pollIfBuilding();
}

// ---- one profile ----

function showDetail(p) {
  state.selected = p;
  $('detail-section').hidden = false;
  $('detail-title').textContent = p.displayName;
  const facts = $('detail-facts');
  facts.replaceChildren();
  const rows = [['Status', statusText(p)], ['Disc', p.sizeClass], ['Destination', p.destination],
    ['Image', p.image ? p.image + ' (' + bytes(p.imageBytes) + ')' : '–'], ['Profile folder', p.directory]];
  for (const [k, v] of rows) {
    facts.appendChild(el('dt', k));
    facts.appendChild(el('dd', v));
  }
  const prog = $('detail-progress');
  prog.hidden = p.status !== 'building' && p.status !== 'built';
  const pct = p.percentage || 0;
  prog.querySelector('.bar').style.width = pct + '%';
  prog.querySelector('.label').textContent = pct + ' %';
  prog.setAttribute('aria-valuenow', String(pct));
  $('build').disabled = p.status === 'building';
  $('stop').hidden = p.status !== 'building';
  renderList();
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
    showDetail(s);
    await loadSelection(null);
  } catch (err) {
    sayError('The profile cannot be opened', err);
  }
}

// A change to a profile (the one shown, unless another is named), then the list
// again. The profile is taken when the change starts: the user may open another
// while it runs.
async function change(op, params, done, target) {
  const p = target || state.selected;
  if (opWorking[op]) say(opWorking[op] + ' ' + p.displayName + '…', 'info');
  try {
    const data = await api(op, Object.assign({ profile: p.directory }, params || {}), true);
    if (op === 'delete' && state.selected && state.selected.directory === p.directory) {
      state.selected = null;
      $('detail-section').hidden = true;
    }
    if (done) say(done(data, p), 'success');
    await loadList();
    return data;
  } catch (err) {
    sayError(opWords[op] + ' ' + p.displayName, err);
    return null;
  }
}

// Said while a slower request runs.
const opWorking = { add: 'Adding to', save: 'Saving', revert: 'Restoring', build: 'Starting the build of', copy: 'Copying', stop: 'Stopping the build of' };

const opWords = {
  add: 'Cannot add to', save: 'Cannot save', revert: 'Cannot revert', build: 'Cannot build',
  clean: 'Cannot clean up', delete: 'Cannot delete', copy: 'Cannot copy', stop: 'Cannot stop the build of',
  remove: 'Cannot remove from', rename: 'Cannot rename in', settings: 'Cannot change the settings of',
};

// ---- the selection of the profile shown: one folder of it at a time ----

const sel = { folder: null, renaming: null };

function viewsText(views) {
  const parts = [];
  for (const [view, v] of Object.entries(views || {})) parts.push(view + ': ' + (v.lost ? 'not shown' : '“' + v.name + '”'));
  return parts.length ? 'shown as ' + parts.join('; ') : '';
}

async function loadSelection(folder) {
  const p = state.selected;
  if (!p) return;
  try {
    const data = await api('selection', Object.assign({ profile: p.directory }, folder ? pathParam(folder) : {}));
    if (!stillShown(p)) return;
    sel.folder = folder;
    $('sel-path').textContent = '/' + data.path;
    $('sel-up').disabled = !folder;
    let totals = data.files + ' files in ' + data.folders + ' folders, ' + bytes(data.bytes) + ' selected';
    if (data.estimate) {
      const e = data.estimate;
      totals += '; the image takes ' + bytes(e.imageBytes) + ' of a ' + e.sizeClass + ' (' + bytes(e.sizeClassBytes) + ')';
      if (!e.fitsSizeClass) totals += ': larger than the disc';
    } else if (data.estimateFailed) {
      totals += '; no estimate: ' + data.estimateFailed;
    }
    $('sel-totals').textContent = totals + (unsaved.has(p.directory) ? ' — changed, not saved yet' : '');
    const list = $('sel-list');
    list.replaceChildren();
    for (const e of data.entries) {
      const li = el('li', null, 'entry kind-' + e.kind);
      const name = el(e.kind === 'folder' ? 'a' : 'span', e.name + (e.kind === 'folder' ? '/' : ''), 'name');
      if (e.kind === 'folder') {
        name.href = '#';
        name.addEventListener('click', (ev) => { ev.preventDefault(); loadSelection(e); });
      }
      li.appendChild(name);
      li.appendChild(el('span', bytes(e.bytes) + (e.kind === 'folder' ? ', ' + e.files + ' files' : ''), 'size'));
      if (e.sourceGone) li.appendChild(el('span', 'source gone', 'note'));
      const rename = el('button', 'Rename');
      rename.type = 'button';
      rename.setAttribute('aria-label', 'rename ' + e.name);
      rename.addEventListener('click', () => {
        sel.renaming = e;
        $('rename-name').value = e.name;
        $('rename-form').hidden = false;
        $('rename-name').select();
      });
      const remove = el('button', 'Remove', 'danger');
      remove.type = 'button';
      remove.setAttribute('aria-label', 'remove ' + e.name);
      remove.addEventListener('click', () => editSelection('remove', { entries: [pathParam(e)] },
        (d, q) => 'Took ' + e.name + ' out of the selection of ' + q.displayName + '. Save the selection to keep it.'));
      li.appendChild(rename);
      li.appendChild(remove);
      const v = viewsText(e.views);
      if (v) li.appendChild(el('span', v, 'views'));
      list.appendChild(li);
    }
    if (!data.entries.length) list.appendChild(el('li', 'Nothing selected here yet.', 'note'));
    fillSettings(data.settings);
  } catch (err) {
    sayError('The selection cannot be shown', err);
  }
}

// Profiles changed since their last save, as far as this page knows.
const unsaved = new Set();

async function editSelection(op, params, done) {
  const p = state.selected;
  const r = await change(op, params, done);
  if (r) unsaved.add(p.directory);
  if (stillShown(p)) await loadSelection(op === 'remove' || op === 'rename' ? sel.folder : null);
  return r;
}

function fillSettings(s) {
  if (!s) return;
  $('set-size').value = s.size;
  $('set-dest').value = s.destination;
  for (const k of ['rockRidge', 'followLinks', 'udf', 'jolietLong', 'allowLimitedSize']) $('set-' + k).checked = s[k];
  $('set-charset').value = s.charset;
}

// The finding's entry renamed in the image, as the check proposed.
async function renameFromFinding(f) {
  await editSelection('rename', Object.assign(f.pathHex ? { pathHex: f.pathHex } : { path: f.path }, { name: f.renameTo }),
    (d, q) => 'Renamed to ' + f.renameTo + ' in the image of ' + q.displayName + '. Save the selection to keep it.');
  await check();
}

async function estimate() {
  const p = state.selected;
  say('Estimating the size of ' + p.displayName + '…', 'info');
  try {
    const e = await api('estimate', { profile: p.directory });
    if (!stillShown(p)) { say('Estimated ' + p.displayName + ' (open it again to see the figures).', 'info'); return; }
    const fill = $('fill');
    fill.hidden = false;
    const scale = Math.max(e.sizeClassBytes, e.imageBytes, 1);
    const bar = fill.querySelector('.fill-bar');
    bar.style.width = Math.min(100, (100 * e.imageBytes) / scale) + '%';
    bar.className = 'fill-bar' + (e.fitsSizeClass && e.fitsFreeSpace ? '' : ' over');
    fill.querySelector('.fill-free').style.left = Math.min(100, (100 * e.freeBytes) / scale) + '%';
    fill.querySelector('.fill-free').hidden = e.freeBytes >= scale;
    let text = 'The image will take ' + bytes(e.imageBytes) + ' of a ' + e.sizeClass + ' (' + bytes(e.sizeClassBytes) +
      '); ' + bytes(e.freeBytes) + ' are free on ' + e.volume + '.';
    if (!e.fitsSizeClass) text += ' It is larger than the disc: remove some sources or choose a larger disc.';
    if (!e.fitsFreeSpace) text += ' There is not enough free space for it: free some room first.';
    $('fill-text').textContent = text;
    say('Estimated ' + p.displayName + '.', e.fitsSizeClass && e.fitsFreeSpace ? 'success' : 'warning');
  } catch (err) {
    sayError('Cannot estimate ' + p.displayName, err);
  }
}

async function check() {
  const p = state.selected;
  say('Checking ' + p.displayName + '…', 'info');
  try {
    const c = await api('check', { profile: p.directory });
    if (!stillShown(p)) { say('Checked ' + p.displayName + ' (open it again to see the findings).', 'info'); return; }
    const list = $('findings-list');
    list.replaceChildren();
    for (const f of c.findings) {
      const li = el('li', f.severity + ': ' + f.text, f.severity);
      if (f.renameTo) {
        const b = el('button', 'Rename');
        b.type = 'button';
        b.setAttribute('aria-label', 'rename to ' + f.renameTo);
        b.addEventListener('click', () => renameFromFinding(f));
        li.appendChild(b);
      }
      list.appendChild(li);
    }
    if (!c.findings.length) list.appendChild(el('li', 'Nothing to report: every reader will get the selection.', 'ok'));
    $('findings').hidden = false;
    say(c.errors ? 'The check found problems that would fail the build or lose files.' : 'Checked ' + p.displayName + '.',
      c.errors ? 'error' : 'success');
  } catch (err) {
    sayError('Cannot check ' + p.displayName, err);
  }
}

// ---- the folder browser ----

const browser = { mode: 'sources', path: '', entry: null, offset: 0, total: 0, picked: new Map(), onChoose: null };

async function browse(entry, offset) {
  try {
    const params = Object.assign(entry ? pathParam(entry) : {}, { offset: offset || 0, limit: PAGE });
    const data = await api('browse', params);
    browser.entry = entry;
    browser.offset = data.offset;
    browser.total = data.total;
    browser.parent = data.parent ? { path: data.parent, pathHex: data.parentHex } : null;
    $('browse-path').textContent = data.path + (data.invalidUtf8 ? '  (the name is not UTF-8: shown with � in place of its bytes)' : '');
    const list = $('browse-list');
    list.replaceChildren();
    for (const e of data.entries) {
      const li = el('li', null, 'entry kind-' + e.kind);
      const folder = e.kind === 'folder' || e.kind === 'link-folder';
      if (browser.mode === 'sources' && e.selectable && entry) {
        const box = el('input');
        box.type = 'checkbox';
        box.checked = browser.picked.has(e.path + (e.pathHex || ''));
        box.setAttribute('aria-label', 'select ' + e.name);
        box.addEventListener('change', () => {
          const key = e.path + (e.pathHex || '');
          if (box.checked) browser.picked.set(key, e); else browser.picked.delete(key);
          updateChoose();
        });
        li.appendChild(box);
      }
      const name = el(folder ? 'a' : 'span', e.name + (folder ? '/' : ''), 'name');
      if (folder) {
        name.href = '#';
        name.addEventListener('click', (ev) => { ev.preventDefault(); browse(e, 0); });
      }
      li.appendChild(name);
      if (e.size !== undefined) li.appendChild(el('span', bytes(e.size), 'size'));
      if (e.kind === 'link-outside') li.appendChild(el('span', 'link off the volumes: not offered', 'note'));
      if (e.invalidUtf8) li.appendChild(el('span', 'name not UTF-8', 'note'));
      list.appendChild(li);
    }
    if (!data.entries.length) list.appendChild(el('li', 'This folder is empty.', 'note'));
    const pages = Math.max(1, Math.ceil(data.total / PAGE));
    $('browse-page').textContent = 'page ' + (Math.floor(data.offset / PAGE) + 1) + ' of ' + pages + ' (' + data.total + ' entries)';
    $('browse-prev').disabled = data.offset === 0;
    $('browse-next').disabled = data.offset + PAGE >= data.total;
    $('browse-up').disabled = !entry;
    updateChoose();
  } catch (err) {
    sayError('Cannot open the folder', err);
  }
}

function updateChoose() {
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
  $('browse-replace-label').hidden = mode !== 'sources';
  $('browse-replace').checked = false;
  $('browse-keep-all-label').hidden = mode !== 'sources';
  $('browse-keep-all').checked = false;
  $('browser-title').textContent = title;
  $('browser-section').hidden = false;
  browse(null, 0);
  $('browser-section').scrollIntoView({ block: 'nearest' });
}

// ---- wiring ----

function wire() {
  $('filter').addEventListener('input', renderList);
  $('new-profile').addEventListener('click', () => {
    $('create-section').hidden = false;
    $('create-name').focus();
  });
  $('create-cancel').addEventListener('click', () => { $('create-section').hidden = true; });
  $('pick-dest').addEventListener('click', () => openBrowser('dest', 'Choose the destination folder', (entry) => {
    if (entry.pathHex) { say('That folder\'s name is not UTF-8, which a profile cannot hold: choose another.', 'error'); return; }
    $('create-dest').value = entry.path;
  }));
  $('create-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const params = { name: $('create-name').value, dest: $('create-dest').value, size: $('create-size').value,
      charset: $('opt-charset').value };
    for (const k of ['rockRidge', 'followLinks', 'udf', 'jolietLong', 'allowLimitedSize']) params[k] = $('opt-' + k).checked;
    if (!params.dest) { say('Choose a destination folder first (“Choose…”).', 'error'); return; }
    try {
      const p = await api('create', params, true);
      $('create-section').hidden = true;
      $('create-form').reset();
      say('Created ' + p.displayName + '. Now add folders or files to it.' + (p.warnings.length ? ' Note: ' + p.warnings.join('; ') : ''),
        p.warnings.length ? 'warning' : 'success');
      await loadList();
      await openProfile(p.directory);
    } catch (err) {
      sayError('Cannot create the profile', err);
    }
  });
  $('add-sources').addEventListener('click', () => {
    const target = state.selected;
    openBrowser('sources', 'Choose folders and files to add to ' + target.displayName, async (_, picked) => {
      const n = picked.length;
      const d = await change('add', { sources: picked.map(pathParam), replace: $('browse-replace').checked,
        keepAll: $('browse-keep-all').checked }, (d, p) => 'Added ' + n + ' to ' + p.displayName + '. Save the selection to keep it.', target);
      if (!d) return;
      unsaved.add(target.directory);
      // What was not added as it is on the volume, each named; the first 20 of each kind.
      const notes = [];
      const some = (list, what) => {
        if (!list.length) return;
        notes.push(what + ' (' + list.length + '):\n  ' + list.slice(0, 20).join('\n  ') + (list.length > 20 ? '\n  …' : ''));
      };
      some(d.leftOut, 'Left out');
      some(d.changed, 'Added other than on the volume');
      some(d.litter, 'Litter left out (tick “Keep litter” to keep it)');
      if (notes.length) say('Added ' + n + ' to ' + target.displayName + '. Save the selection to keep it.\n' + notes.join('\n'),
        d.leftOut.length ? 'warning' : 'success');
      if (stillShown(target)) await loadSelection(null);
    });
  });
  $('save').addEventListener('click', async () => {
    const p = state.selected;
    if (await change('save', {}, (d, q) => 'Saved the selection of ' + q.displayName + '.')) unsaved.delete(p.directory);
    if (stillShown(p)) await loadSelection(sel.folder);
  });
  $('revert').addEventListener('click', async () => {
    const p = state.selected;
    if (await change('revert', {}, (d, q) => 'Restored the saved selection of ' + q.displayName + '.')) unsaved.delete(p.directory);
    if (stillShown(p)) await loadSelection(null);
  });
  $('sel-up').addEventListener('click', () => {
    const f = sel.folder;
    if (!f) return;
    const parent = f.path.includes('/') ? f.path.slice(0, f.path.lastIndexOf('/')) : '';
    loadSelection(parent && !f.pathHex ? { path: parent } : null);
  });
  $('rename-cancel').addEventListener('click', () => { $('rename-form').hidden = true; });
  $('rename-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    $('rename-form').hidden = true;
    const e = sel.renaming;
    const name = $('rename-name').value;
    await editSelection('rename', Object.assign(pathParam(e), { name }),
      (d, q) => 'Renamed ' + e.name + ' to ' + name + ' in the image of ' + q.displayName + ' (the file keeps its name). Save the selection to keep it.');
  });
  $('set-pick-dest').addEventListener('click', () => openBrowser('dest', 'Choose the destination folder', (entry) => {
    if (entry.pathHex) { say('That folder\'s name is not UTF-8, which a profile cannot hold: choose another.', 'error'); return; }
    $('set-dest').value = entry.path;
  }));
  $('settings-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const params = { size: $('set-size').value, charset: $('set-charset').value };
    if ($('set-dest').value) params.dest = $('set-dest').value;
    for (const k of ['rockRidge', 'followLinks', 'udf', 'jolietLong', 'allowLimitedSize']) params[k] = $('set-' + k).checked;
    const p = state.selected;
    const r = await change('settings', params, (d, q) => 'Changed the settings of ' + q.displayName + '.' +
      (d.warnings.length ? ' Note: ' + d.warnings.join('; ') : ''));
    if (r && stillShown(p)) await loadSelection(sel.folder);
  });
  $('estimate').addEventListener('click', estimate);
  $('check').addEventListener('click', check);
  $('build').addEventListener('click', async () => {
    const p = state.selected;
    // A build saves the selection first.
    const d = await change('build', { oversize: $('build-oversize').checked }, (d, q) =>
      (d.savedFirst ? 'Saved the selection, then started the build of ' + q.displayName + '.' : 'The build of ' + q.displayName + ' started.') +
      ' It goes on if you leave this page.');
    if (d) unsaved.delete(p.directory);
  });
  $('stop').addEventListener('click', () => change('stop', {}, (d, p) => d.stoppedNow
    ? 'Stopped the build of ' + p.displayName + '. The previous image, if any, stays.'
    : 'The build of ' + p.displayName + ' had already ended.'));
  $('clean').addEventListener('click', () => change('clean', {}, (d, p) => 'Cleaned up the work files of ' + p.displayName + '.'));
  $('copy').addEventListener('click', () => {
    $('copy-name').value = state.selected.name + ' copy';
    $('copy-form').hidden = false;
    $('copy-name').select();
  });
  $('copy-cancel').addEventListener('click', () => { $('copy-form').hidden = true; });
  $('copy-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    $('copy-form').hidden = true;
    const copied = await change('copy', { name: $('copy-name').value }, (p) =>
      'Copied to ' + p.displayName + (p.warnings.length ? '. Note: ' + p.warnings.join('; ') : '.'));
    if (copied) await openProfile(copied.directory);
  });
  $('delete').addEventListener('click', () => {
    const building = state.selected.status === 'building';
    $('confirm-text').textContent = 'Delete the profile ' + state.selected.displayName + '?' +
      (building ? ' Its build will be stopped first.' : '') + ' Its image, if built, stays.';
    $('confirm').hidden = false;
  });
  $('confirm-no').addEventListener('click', () => { $('confirm').hidden = true; });
  $('confirm-yes').addEventListener('click', () => {
    $('confirm').hidden = true;
    change('delete', {}, (d, p) => (d.stoppedBuild ? 'Stopped the build of ' + p.displayName + ', then deleted it.' : 'Deleted ' + p.displayName + '.'));
  });
  $('close-detail').addEventListener('click', () => { state.selected = null; $('detail-section').hidden = true; renderList(); });
  $('browse-up').addEventListener('click', () => browse(browser.parent, 0));
  $('browse-prev').addEventListener('click', () => browse(browser.entry, Math.max(0, browser.offset - PAGE)));
  $('browse-next').addEventListener('click', () => browse(browser.entry, browser.offset + PAGE));
  $('browse-cancel').addEventListener('click', () => { $('browser-section').hidden = true; });
  $('browse-choose').addEventListener('click', async () => {
    $('browser-section').hidden = true;
    if (browser.onChoose) await browser.onChoose(browser.entry, Array.from(browser.picked.values()));
  });
}

wire();
loadList();
// Builds started elsewhere (another page, the tool) show up within 10 s.
setInterval(() => { if (!document.hidden && !state.polling) loadList(); }, 10000);
