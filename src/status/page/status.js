// The status page's script. Every name and host goes into the page as
// text (textContent), never as markup; the key lives in this variable only.
'use strict';

let apiKey = null;
let sitesTag = null;
let sites = [];  // {site, search} for each record, in list order
let filterTimer = null;
// A table of ten thousand rows takes seconds to lay out: the page shows the
// first rows that match the filter, and all of them only when asked.
const FIRST_ROWS = 500;
let showAll = false;
let changesLastInTable = false;
// The page polls every 10 s, and every 2 s for a minute after a change of
// its own, so that a load that undoes the change shows soon.
const POLL_MS = 10000;
const QUICK_POLL_MS = 2000;
const QUICK_FOR_MS = 60000;
let pollTimer = null;
let quickUntil = 0;
let loadsSucceeded = 0;  // as the last state said
// The changes made from this page that no load has come after yet, by name:
// {what, enable, loads}. A few at most; the oldest go first past the bound.
const watched = new Map();
const MOST_WATCHED = 100;

const $ = (id) => document.getElementById(id);

// Characters that would hide or reorder what a name says are shown as
// their code point, so that a name reads as what it is: controls, format
// characters, line and paragraph separators, and every default-ignorable
// code point, as the browser's own Unicode data says (the service's pages
// use the same classes).
const HIDDEN = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}]/gu;

function visible(text, className) {
  const span = document.createElement('span');
  span.className = className;
  span.dir = 'ltr';
  if (text === '') {
    span.classList.add('quiet');
    span.textContent = '(empty)';
    return span;
  }
  if (text.search(HIDDEN) < 0) {
    span.textContent = text;  // the common case: one text node
    return span;
  }
  let from = 0;
  for (const found of text.matchAll(HIDDEN)) {
    if (found.index > from) span.append(text.slice(from, found.index));
    const code = document.createElement('span');
    code.className = 'escape';
    code.textContent = 'U+' + found[0].codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
    span.append(code);
    from = found.index + found[0].length;
  }
  if (from < text.length) span.append(text.slice(from));
  return span;
}

function say(text, refused) {
  const message = $('message');
  message.textContent = text;
  message.classList.toggle('refused', !!refused);
  message.hidden = false;
}

function keyHeaders() {
  return apiKey === null ? {} : { Authorization: 'Bearer ' + apiKey };
}

function duration(seconds) {
  const d = Math.floor(seconds / 86400), h = Math.floor(seconds / 3600) % 24, m = Math.floor(seconds / 60) % 60;
  if (d > 0) return d + 'd ' + h + 'h';
  if (h > 0) return h + 'h ' + m + 'm';
  return m + 'm ' + (seconds % 60) + 's';
}

function showState(state) {
  const load = state.load;
  $('service').textContent = 'version ' + state.version + ' · up ' + duration(state.uptimeSeconds) +
    ' · reloads since start: ' + load.succeeded + ' ok, ' + load.failed + ' failed';
  loadsSucceeded = load.succeeded;
  $('list-version').textContent = state.listVersion +
    (state.documentEtag ? ' · document ' + state.documentEtag : ' · no poll has made its document yet');
  changesLastInTable = state.changes === 'table';
  $('lasting').textContent = 'On this service, ' + (changesLastInTable
    ? 'changes last in the database and reach every replica.' : 'changes last until the next load.');
  let text = 'none yet';
  if (load.lastEndedMs !== undefined) {
    text = (load.lastOk ? 'succeeded' : 'failed') + ' at ' + new Date(load.lastEndedMs).toLocaleTimeString() +
      ' in ' + load.lastSeconds.toFixed(3) + ' s';
  }
  if (load.running) text += '; another is running';
  $('last-load').textContent = text;
  const error = $('load-error');
  if (load.lastOk === false) {
    error.textContent = load.lastError !== undefined ? 'The last load failed: ' + load.lastError
                                                     : 'The last load failed. Give the key to see why.';
    error.hidden = false;
  } else {
    error.hidden = true;
  }
}

function hostCell(site) {
  const cell = document.createElement('td');
  cell.dataset.label = 'Hosts';
  const anyMatchable = site.hosts.some((h) => !h.unmatchable);
  for (const host of site.hosts) {
    cell.append(visible(host.host, 'host'));
    if (host.ascii !== undefined) {
      const ascii = document.createElement('span');
      ascii.className = 'ascii';
      ascii.textContent = 'IDNA: ' + host.ascii;
      cell.append(ascii);
    }
    if (host.unmatchable) {
      const note = document.createElement('span');
      note.className = 'note';
      note.textContent = anyMatchable ? 'left out of the rule: the proxy cannot match it'
                                      : 'the proxy cannot match it, and refuses the whole rule';
      cell.append(note);
    }
  }
  return cell;
}

// Who changed the site, when, until when, and why; every value as text.
function changeNote(change) {
  const note = document.createElement('span');
  note.className = 'change';
  let text = 'changed by ' + change.by + ' at ' + new Date(change.at).toLocaleString();
  text += change.until !== undefined ? ', until ' + new Date(change.until).toLocaleString() : ', with no end';
  note.append(text);
  if (change.message !== undefined) {
    note.append(': ');
    note.append(visible(change.message, 'message'));
  }
  return note;
}

// The end and message chosen above, added to a change's record; null, and
// said, when an end at a time is chosen but no time is given: a change made
// without it would last with no end, the opposite of what was asked.
function withOptions(record) {
  const chosen = $('until').value;
  if (chosen === 'at') {
    const at = $('until-at').value;
    if (at === '') {
      say('Choose the time the change ends, or another end: nothing was changed.', true);
      return null;
    }
    record.until = new Date(at).toISOString();
  } else if (chosen !== '') {
    record.until = new Date(Date.now() + Number(chosen) * 1000).toISOString();
  }
  const message = $('change-message').value.trim();
  if (message !== '') record.message = message;
  return record;
}

function siteRow(site) {
  const row = document.createElement('tr');
  const name = document.createElement('td');
  name.dataset.label = 'Name';
  name.append(visible(site.name, 'name'));
  if (site.shadowed) {
    const note = document.createElement('span');
    note.className = 'note';
    note.textContent = 'an earlier site has this name: this one decides nothing';
    name.append(note);
  }
  const state = document.createElement('td');
  state.dataset.label = 'State';
  const badge = document.createElement('span');
  badge.className = 'state ' + (site.enable ? 'on' : 'off');
  badge.textContent = site.enable ? 'in maintenance' : 'switched off';
  state.append(badge);
  if (site.change) state.append(changeNote(site.change));
  const tls = document.createElement('td');
  tls.dataset.label = 'TLS';
  tls.textContent = site.tls ? 'yes' : 'no';
  const action = document.createElement('td');
  if (!site.shadowed) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'switch';
    const verb = site.enable ? 'Disable' : 'Enable';
    button.textContent = verb;
    button.setAttribute('aria-label', verb + ' ' + site.name);
    button.disabled = apiKey === null;
    button.addEventListener('click', () => change(site.enable ? 'disable' : 'enable', withOptions({ name: site.name })));
    action.append(button);
    if (site.change) {
      const revert = document.createElement('button');
      revert.type = 'button';
      revert.className = 'switch';
      revert.textContent = 'Revert';
      revert.setAttribute('aria-label', 'Revert ' + site.name);
      revert.disabled = apiKey === null;
      revert.addEventListener('click', () => change('revert', { name: site.name }));
      action.append(revert);
    }
  }
  row.append(name, hostCell(site), state, tls, action);
  return row;
}

function showSites(list) {
  let enabled = 0, disabled = 0;
  sites = [];
  for (const site of list.sites) {
    if (!site.shadowed) site.enable ? ++enabled : ++disabled;
    const words = [site.name];
    for (const host of site.hosts) words.push(host.host, host.ascii || '');
    sites.push({ site, search: words.join(' ').toLowerCase() });
  }
  $('count-enabled').textContent = enabled;
  $('count-disabled').textContent = disabled;
  applyFilter();
}

function applyFilter() {
  const wanted = $('filter').value.trim().toLowerCase();
  const body = document.createDocumentFragment();
  let matching = 0;
  for (const { site, search } of sites) {
    if (wanted !== '' && !search.includes(wanted)) continue;
    if (showAll || matching < FIRST_ROWS) body.append(siteRow(site));
    ++matching;
  }
  $('site-rows').replaceChildren(body);
  const shown = Math.min(matching, showAll ? matching : FIRST_ROWS);
  let text = matching === sites.length ? sites.length + ' sites' : matching + ' of ' + sites.length + ' sites';
  if (shown < matching) text += ', the first ' + shown + ' shown';
  $('shown').textContent = text;
  $('show-all').hidden = shown === matching;
}

// A change made from this page that the list no longer shows was undone:
// by a load (without a changes table every load does that), or by another
// change. A change the list still shows once a load has come after it stays.
function checkWatched() {
  for (const [name, watch] of watched) {
    const entry = sites.find(({ site }) => site.name === name && !site.shadowed);
    const undone = !entry || entry.site.enable !== watch.enable;
    if (!undone && loadsSucceeded <= watch.loads) continue;
    watched.delete(name);
    if (!undone) continue;
    if (loadsSucceeded > watch.loads) {
      say('A load from the database has undone ' + watch.what + ': the site is as the database has it' +
        (changesLastInTable ? '.' : ' (changes last until the next load).'), true);
    } else {
      say(watch.what + ' was undone since by another change.', true);
    }
  }
}

function watch(endpoint, record) {
  watched.delete(record.name);
  if (endpoint === 'revert') return;
  if (watched.size >= MOST_WATCHED) watched.delete(watched.keys().next().value);
  const enable = endpoint === 'append' ? record.enable : endpoint === 'enable';
  watched.set(record.name, { what: endpoint + ' "' + record.name + '"', enable, loads: loadsSucceeded });
  quickUntil = Date.now() + QUICK_FOR_MS;
}

function schedulePoll() {
  clearTimeout(pollTimer);
  const quick = watched.size > 0 && Date.now() < quickUntil;
  pollTimer = setTimeout(async () => {
    await refresh();
    schedulePoll();
  }, quick ? QUICK_POLL_MS : POLL_MS);
}

async function refresh() {
  try {
    const stateAnswer = await fetch('status/state', { headers: keyHeaders(), cache: 'no-store' });
    if (stateAnswer.ok) {
      const state = await stateAnswer.json();
      showState(state);
      if (apiKey !== null && state.key !== 'accepted') refuseKey();
    } else if (stateAnswer.status === 401 && apiKey !== null) {
      refuseKey();
    }
    const sitesAnswer = await fetch('status/sites', { cache: 'no-cache' });
    if (!sitesAnswer.ok) throw new Error('the list answered ' + sitesAnswer.status);
    const tag = sitesAnswer.headers.get('ETag');
    if (tag === null || tag !== sitesTag) {
      showSites(await sitesAnswer.json());
      sitesTag = tag;
    }
    checkWatched();
  } catch (error) {
    say('Cannot reach the service: ' + error.message, true);
  }
}

function setKey(key) {
  apiKey = key;
  const keyed = key !== null;
  $('forget-key').hidden = !keyed;
  $('add-button').disabled = !keyed;
  for (const button of document.querySelectorAll('button.switch')) button.disabled = !keyed;
}

function refuseKey() {
  setKey(null);
  say('The key was refused: changes stay locked.', true);
}

// Makes the change through the API; true when it was made. A null record
// is one the form refused, and makes none.
async function change(endpoint, record) {
  if (apiKey === null || record === null) return false;
  let answer;
  try {
    answer = await fetch('api/' + endpoint, {
      method: 'POST',
      headers: { ...keyHeaders(), 'Content-Type': 'application/json' },
      body: JSON.stringify(record),
      cache: 'no-store',
    });
  } catch (error) {
    say('Cannot reach the service: ' + error.message, true);
    return false;
  }
  const text = (await answer.text()).trim();
  const what = endpoint + ' "' + record.name + '"';
  if (answer.ok) {
    say(what + ': done (' + answer.status + '). ' + (changesLastInTable
      ? 'It lasts in the database and reaches every replica.' : 'It lasts until the next load from the database.'));
    watch(endpoint, record);
  } else if (text === 'noa') {
    refuseKey();
    say(what + ': the API refused the key (' + answer.status + ' ' + text + ').', true);
  } else {
    say(what + ': refused (' + answer.status + (text ? ' ' + text : '') + ').', true);
  }
  // The state at once: a load may have come meanwhile.
  await refresh();
  schedulePoll();
  return answer.ok;
}

document.addEventListener('DOMContentLoaded', () => {
  $('key-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const key = $('key').value;
    $('key').value = '';
    if (key === '') return;
    setKey(key);
    await refresh();
    if (apiKey !== null) say('Key accepted: changes are open.');
  });
  $('forget-key').addEventListener('click', () => {
    setKey(null);
    say('Key forgotten.');
    refresh();
  });
  $('add-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const hosts = $('add-hosts').value.split(/[\s,]+/).filter((h) => h !== '');
    const added = await change('append',
      withOptions({ name: $('add-name').value, hosts, enable: $('add-enable').checked, tls: $('add-tls').checked }));
    // Ready for the next site; a refused one stays to be mended.
    if (added) $('add-form').reset();
  });
  $('until').addEventListener('change', () => { $('until-at').hidden = $('until').value !== 'at'; });
  $('filter').addEventListener('input', () => {
    clearTimeout(filterTimer);
    filterTimer = setTimeout(applyFilter, sites.length > 2000 ? 150 : 0);
  });
  $('show-all').addEventListener('click', () => {
    showAll = true;
    applyFilter();
  });
  refresh();
  schedulePoll();
});
