'use strict';

(() => {
  const { api, messageOf, element, setText, clear } = Brennix;
  const byId = (id) => document.getElementById(id);

  const kRefreshMs = 3000;
  const kSessionEnded = 'Your sign-in has ended. Sign in again.';
  // The actions each state offers: [label, route].
  const kActions = {
    stopped: [['Start', 'start']],
    suspended: [['Resume', 'resume']],
    running: [['Pause', 'pause'], ['Shut down', 'shutdown'], ['Stop', 'stop']],
    paused: [['Resume', 'resume']],
    // A start under way can still be stopped.
    starting: [['Stop', 'stop']],
  };

  let signedIn = false;
  let timer = null;
  let lastEntries = null;
  // What the rows on screen were built from: a refresh that brings nothing new leaves them (and
  // a click on their buttons in progress) alone.
  let renderedKey = null;
  // Web session tokens of the machines seen running or paused, by name: asked for again with
  // every refresh, so that the links follow a token that ended or a machine that restarted.
  const webTokens = new Map();
  const tokenRequests = new Set();

  // --- Sign-in

  function showSignIn(message) {
    signedIn = false;
    stopPolling();
    webTokens.clear();
    lastEntries = null;
    renderedKey = null;
    clear(byId('vm-rows'));
    byId('list-message').hidden = true;
    setText(byId('identity'), '');
    setText(byId('status'), '');
    byId('app').hidden = true;
    byId('signin').hidden = false;
    byId('totp-row').hidden = true;
    byId('totp').value = '';
    setText(byId('signin-error'), message || '');
    byId('token').focus();
  }

  function showApp(session) {
    signedIn = true;
    byId('signin').hidden = true;
    byId('app').hidden = false;
    byId('token').value = '';
    byId('totp').value = '';
    if (session && session.type === 'scoped') {
      setText(byId('identity'), 'Signed in with the token ' + (session.label || ''));
    } else {
      setText(byId('identity'), 'Signed in with the master token');
    }
    setText(byId('status'), '');
    refresh();
    startPolling();
  }

  async function checkSession() {
    const answer = await api('/auth/session');
    if (answer.status === 200) showApp(answer.body);
    else showSignIn();
  }

  async function submitSignIn(event) {
    event.preventDefault();
    const button = byId('signin-button');
    const request = { token: byId('token').value };
    if (!byId('totp-row').hidden) request.totp = byId('totp').value;
    button.disabled = true;
    setText(byId('signin-error'), '');
    const answer = await api('/auth/session', { method: 'POST', json: request });
    button.disabled = false;
    if (answer.body && answer.body.totpRequired === true) {
      byId('totp-row').hidden = false;
      byId('totp').focus();
      return;
    }
    if (answer.ok && answer.body && answer.body.result === 'success') {
      await checkSession();
      return;
    }
    setText(byId('signin-error'), messageOf(answer, 'Sign-in failed.'));
  }

  // The sign-in form comes back only once Brennix has ended the session: a sign-out that did
  // not reach it leaves the page signed in and says so, as the session still is.
  async function signOut() {
    const button = byId('signout');
    button.disabled = true;
    const answer = await api('/auth/session', { method: 'DELETE' });
    button.disabled = false;
    if (answer.ok && answer.body && answer.body.result === 'success') {
      showSignIn();
      return;
    }
    setText(byId('status'), 'Not signed out: ' +
      messageOf(answer, 'Brennix answered ' + answer.status + '.') + ' You are still signed in.');
  }

  // --- The machine list

  function startPolling() {
    stopPolling();
    timer = window.setInterval(() => {
      if (signedIn && document.visibilityState === 'visible') refresh();
    }, kRefreshMs);
  }

  function stopPolling() {
    if (timer !== null) window.clearInterval(timer);
    timer = null;
  }

  // Handles the answers every REST call shares; true when the caller should go on.
  function acceptAnswer(answer) {
    if (answer.status === 401) {
      showSignIn(kSessionEnded);
      return false;
    }
    if (answer.status === 403) {
      setText(byId('status'), messageOf(answer, 'Forbidden'));
      return false;
    }
    return true;
  }

  async function refresh() {
    const answer = await api('/vm/all');
    if (!signedIn || !acceptAnswer(answer)) return;
    const listMessage = byId('list-message');
    if (!answer.ok || !answer.body || !Array.isArray(answer.body.vms)) {
      lastEntries = null;
      renderedKey = null;
      clear(byId('vm-rows'));
      listMessage.hidden = false;
      setText(listMessage, messageOf(answer, 'The machines cannot be listed.'));
      return;
    }
    lastEntries = answer.body.vms;
    updateWebTokens(lastEntries);
    render();
  }

  // The state a row shows: between two states, the way the machine goes ("starting") rather
  // than "unknown". A machine whose information is an error (its configuration does not read)
  // still shows its run state, which the entry carries beside it.
  function stateOf(entry) {
    const info = entry && entry.info && typeof entry.info === 'object' ? entry.info : null;
    const run = info && info.result !== 'error' ? info : entry;
    if (!run || typeof run !== 'object') return '';
    if (run.state === 'unknown' && typeof run.transition === 'string') return run.transition;
    return typeof run.state === 'string' ? run.state : '';
  }

  // Why the server could not read the machine's information, or null.
  function problemOf(entry) {
    const info = entry && entry.info;
    if (!info || typeof info !== 'object' || info.result !== 'error') return null;
    return typeof info.message === 'string' ? info.message : 'The VM could not be read.';
  }

  function isOpenable(state) {
    return state === 'running' || state === 'paused';
  }

  function updateWebTokens(entries) {
    const openable = new Set();
    for (const entry of entries) {
      const name = entry && entry.name;
      if (typeof name !== 'string' || !isOpenable(stateOf(entry))) continue;
      openable.add(name);
      if (!tokenRequests.has(name)) fetchWebToken(name);
    }
    for (const name of [...webTokens.keys()]) {
      if (!openable.has(name)) webTokens.delete(name);
    }
  }

  async function fetchWebToken(name) {
    tokenRequests.add(name);
    const answer = await api('/vm/webtoken?name=' + encodeURIComponent(name));
    tokenRequests.delete(name);
    if (!signedIn || !acceptAnswer(answer)) return;
    if (answer.ok && answer.body && typeof answer.body.token === 'string') {
      if (webTokens.get(name) === answer.body.token) return;
      webTokens.set(name, answer.body.token);
    } else {
      webTokens.delete(name);
    }
    render();
  }

  function render() {
    const rows = byId('vm-rows');
    const listMessage = byId('list-message');
    const key = lastEntries
      ? JSON.stringify([lastEntries.map((entry) => [entry.name, entry.state, entry.info]),
        [...webTokens]])
      : null;
    if (key !== null && key === renderedKey) return;
    renderedKey = key;
    clear(rows);
    if (!lastEntries) return;
    if (lastEntries.length === 0) {
      listMessage.hidden = false;
      setText(listMessage, 'No virtual machines.');
      return;
    }
    listMessage.hidden = true;
    for (const entry of lastEntries) rows.appendChild(renderRow(entry));
  }

  function cell(label, ...children) {
    return element('td', { 'data-label': label }, ...children);
  }

  function renderRow(entry) {
    const name = typeof entry.name === 'string' ? entry.name : '';
    const info = entry.info && typeof entry.info === 'object' ? entry.info : {};
    const problem = problemOf(entry);
    const isError = problem !== null;
    const state = stateOf(entry);
    const text = (value) => (isError || value === undefined || value === null ? '' : String(value));

    const actions = element('div', { class: 'actions' });
    for (const [label, route] of kActions[state] || []) {
      const button = element('button', { type: 'button', 'data-action': route }, label);
      button.addEventListener('click', () => runAction(button, route, name));
      actions.appendChild(button);
    }

    const links = element('div', { class: 'links' });
    const token = webTokens.get(name);
    if (isOpenable(state) && token) {
      const encodedName = encodeURIComponent(name);
      const encodedToken = encodeURIComponent(token);
      links.appendChild(pageLink('Screen', 'screen', '/screen/' + encodedName + '?token=' + encodedToken));
      for (const port of consolePorts(info.serialPorts)) {
        const portName = port.name !== '' ? port.name : 'port ' + port.index;
        links.appendChild(pageLink('Console: ' + portName, 'console',
          '/console/' + encodedName + '?token=' + encodedToken + '&port=' + port.index));
      }
      links.appendChild(pageLink('SSH', 'ssh', '/ssh/' + encodedName + '?token=' + encodedToken));
    }

    const stateBadge = element('span', { class: 'state ' + state }, state);
    // What could not be read stands where the machine's system would.
    const system = isError ? element('span', { class: 'state error' }, problem) : text(info.distro);
    const row = element('tr', {},
      element('td', { class: 'name', 'data-label': 'Name' }, name),
      cell('System', system),
      element('td', { class: 'nowrap', 'data-label': 'CPUs' }, text(info.cpu)),
      element('td', { class: 'nowrap', 'data-label': 'Memory' }, text(info.memory)),
      cell('State', stateBadge),
      cell('Actions', actions),
      // Without links the cell carries no label, so the phone layout shows nothing for it.
      cell(links.childElementCount > 0 ? 'Open' : null, links));
    row.setAttribute('data-vm', name);
    return row;
  }

  // The console-mode ports of the "serialPorts" text (a JSON array written as text).
  function consolePorts(text) {
    let ports = [];
    try {
      ports = typeof text === 'string' ? JSON.parse(text) : Array.isArray(text) ? text : [];
    } catch (error) {
      ports = [];
    }
    if (!Array.isArray(ports)) return [];
    return ports
      .filter((port) => port && port.mode === 'Console' && Number.isInteger(port.index))
      .map((port) => ({ index: port.index, name: typeof port.name === 'string' ? port.name : '' }));
  }

  function pageLink(label, page, href) {
    return element('a', { class: 'button', 'data-page': page, href, target: '_blank',
      rel: 'noopener noreferrer' }, label);
  }

  async function runAction(button, route, name) {
    button.disabled = true;
    const answer = await api('/vm/' + route + '?name=' + encodeURIComponent(name));
    button.disabled = false;
    if (!signedIn || !acceptAnswer(answer)) return;
    setText(byId('status'), messageOf(answer, ''));
    refresh();
  }

  byId('signin-form').addEventListener('submit', submitSignIn);
  byId('signout').addEventListener('click', signOut);
  document.addEventListener('visibilitychange', () => {
    if (signedIn && document.visibilityState === 'visible') refresh();
  });
  checkSession();
})();
