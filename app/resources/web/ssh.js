'use strict';

(() => {
  const {
    api,
    messageOf,
    setText,
    socketURL,
    nameFromPath,
    queryValue,
    createTerminal,
    kCloseAccessEnded,
    kAccessEnded,
    accessEndedAnswer,
    renewLink,
    kServerGone,
    watchChannelEnd,
  } = Brennix;
  const byId = (id) => document.getElementById(id);

  const vmName = nameFromPath('/ssh/');
  let token = queryValue('token');

  // The terminal colours of the dark theme.
  const darkTheme = {
    background: '#1a1a1a',
    foreground: '#f0f0f0',
    cursor: '#f0f0f0',
    selectionBackground: '#4a6080',
    black: '#1a1a1a',
    red: '#e06c75',
    green: '#98c379',
    yellow: '#e5c07b',
    blue: '#61afef',
    magenta: '#c678dd',
    cyan: '#56b6c2',
    white: '#abb2bf',
    brightBlack: '#5c6370',
    brightRed: '#e06c75',
    brightGreen: '#98c379',
    brightYellow: '#e5c07b',
    brightBlue: '#61afef',
    brightMagenta: '#c678dd',
    brightCyan: '#56b6c2',
    brightWhite: '#ffffff',
  };

  let config = null;
  let terminal = null;
  let fitAddon = null;
  let socket = null;
  // Set while Connect looks whether the link still gets in.
  let checking = false;
  // Looks whether Brennix still answers once the connection ended, until the page connects
  // again.
  let endWatch = null;

  // How long, and how often, a link is looked at again after the connection ended.
  const kStopSettleMs = 2000;
  const kStopCheckMs = 250;

  const invalidLink = 'This SSH link is no longer valid: the VM is not running or was ' +
      'restarted. Open it again from the dashboard.';

  function setStatus(text) {
    setText(byId('status'), text);
  }

  function showError(text) {
    const bar = byId('error');
    setText(bar, text);
    bar.hidden = !text;
  }

  function showProblem(text) {
    const problem = byId('problem');
    setText(problem, text);
    problem.hidden = false;
    byId('terminal').hidden = true;
    byId('login').hidden = true;
    byId('no-ip').hidden = true;
    byId('reconnect').hidden = true;
    showError('');
    setStatus('');
  }

  // Says why the page cannot connect; Reconnect stays offered while the VM only does not run
  // or this browser may sign in again.
  function showRefusal(renewed) {
    clearSecrets();
    if (!renewed.retry) {
      showProblem(renewed.message);
      return;
    }
    showError('');
    setStatus(renewed.message);
    byId('login').hidden = true;
    byId('no-ip').hidden = true;
    byId('reconnect').hidden = false;
  }

  function isLocalHost(host) {
    return host === '127.0.0.1' || host === '[::1]' || host === '::1' || host === 'localhost';
  }

  function askConfig() {
    return api('/api/ssh-config?name=' + encodeURIComponent(vmName) +
               (token === null ? '' : '&token=' + encodeURIComponent(token)));
  }

  // The machine's SSH settings for the page's link, or null once the page says why there are
  // none. An out-of-date link (the VM stopped or restarted since) gets a new token from this
  // browser's sign-in, if it still holds.
  async function loadConfig() {
    let answer = await askConfig();
    if (answer.status === 401) {
      const renewed = await renewLink(vmName, accessEndedAnswer(answer), invalidLink, answer);
      if (!renewed.token) {
        showRefusal(renewed);
        return null;
      }
      token = renewed.token;
      answer = await askConfig();
    }
    if (answer.status === 0) {
      showRefusal({message: kServerGone, retry: true});
      return null;
    }
    if (answer.status === 401) {
      if (accessEndedAnswer(answer))
        showRefusal({message: kAccessEnded, retry: true});
      else
        showProblem(invalidLink);
      return null;
    }
    if (answer.status === 404) {
      showProblem('VM not found');
      return null;
    }
    if (answer.status === 400 || (answer.ok && !answer.body)) {
      showProblem('This SSH link is incomplete.');
      return null;
    }
    if (!answer.ok) {
      // The link gets in, but Brennix could not answer (the VM's configuration does not read):
      // its words, and Reconnect for once the cause is mended.
      showRefusal({
        message: messageOf(answer, 'Brennix could not answer (HTTP ' + answer.status + ').'),
        retry: true,
      });
      return null;
    }
    return answer.body;
  }

  function usesKey() {
    return config.sshAuthType === 'privateKey';
  }

  function hasStored() {
    return usesKey() ? config.hasStoredPrivateKey === true : config.hasStoredPassword === true;
  }

  function updateSecretFields() {
    const stored = hasStored() && byId('use-stored').checked;
    byId('password-row').hidden = usesKey() || stored;
    byId('key-row').hidden = !usesKey() || stored;
  }

  // Why no forward reaches the guest's SSH server, as the server words it: a forward the host
  // refused (its port taken) or none at all.
  function showForwardProblem() {
    const problem = typeof config.forwardProblem === 'string' ? config.forwardProblem : '';
    setText(byId('no-ip'), problem);
    byId('no-ip').hidden = !problem;
  }

  function showForm() {
    byId('user').value = config.sshUsername || '';
    setText(byId('stored-label'), usesKey() ? 'Use the stored key' : 'Use the stored password');
    byId('stored-row').hidden = !hasStored();
    byId('use-stored').checked = hasStored();
    updateSecretFields();
    showForwardProblem();
    byId('reconnect').hidden = true;
    byId('login').hidden = false;
  }

  function ensureTerminal() {
    if (terminal) return;
    const encoder = new TextEncoder();
    ({terminal, fitAddon} =
         createTerminal(byId('terminal'), darkTheme, (data) => send(encoder.encode(data)), send));
    fit();
    window.addEventListener('resize', fit);
  }

  function send(payload) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(payload);
  }

  // Fits the terminal to its box and tells the shell the new size.
  function fit() {
    if (!fitAddon) return;
    fitAddon.fit();
    send(JSON.stringify({type: 'resize', cols: terminal.cols, rows: terminal.rows}));
  }

  function authMessage() {
    const message = {
      type: 'auth',
      username: byId('user').value,
      cols: terminal.cols,
      rows: terminal.rows,
      port: config.sshPort,
    };
    if (hasStored() && byId('use-stored').checked) {
      message.useStored = true;
    } else if (usesKey()) {
      message.privateKey = byId('private-key').value;
    } else {
      message.password = byId('password').value;
    }
    return message;
  }

  function clearSecrets() {
    byId('password').value = '';
    byId('private-key').value = '';
    byId('key-file').value = '';
  }

  // An attempt that ended before the SSH session was up: its reason, and the form again for
  // the next attempt, which opens a socket of its own.
  function attemptFailed(ws, reason) {
    if (socket !== ws) return;
    socket = null;
    ws.close();
    clearSecrets();
    showError(reason);
    setStatus('Not connected');
    byId('login').hidden = false;
  }

  // The link is looked at again first: the VM may have stopped or restarted since the page
  // got it.
  async function connect(event) {
    event.preventDefault();
    if (socket || checking) return;
    stopWatch();
    showError('');
    byId('login').hidden = true;
    setStatus('Connecting\u2026');
    checking = true;
    const fresh = await loadConfig();
    checking = false;
    if (!fresh) return;
    config = fresh;
    showForwardProblem();
    openSocket();
  }

  function openSocket() {
    ensureTerminal();
    terminal.reset();
    const ws = new WebSocket(socketURL(
        '/ws/ssh/' + encodeURIComponent(vmName) + '?token=' + encodeURIComponent(token || '')));
    ws.binaryType = 'arraybuffer';
    socket = ws;
    // Set once the server says the shell runs.
    let sessionUp = false;
    ws.addEventListener('open', () => {
      if (socket !== ws) return;
      fitAddon.fit();
      ws.send(JSON.stringify(authMessage()));
      clearSecrets();
    });
    ws.addEventListener('message', (message) => {
      if (socket !== ws) return;
      if (typeof message.data !== 'string') {
        terminal.write(new Uint8Array(message.data));
        return;
      }
      let parsed = null;
      try {
        parsed = JSON.parse(message.data);
      } catch (error) {
        return;
      }
      if (!parsed || typeof parsed !== 'object') return;
      if (parsed.type === 'connected') {
        sessionUp = true;
        setStatus('Connected');
        terminal.focus();
      } else if (parsed.type === 'error' && typeof parsed.message === 'string') {
        if (sessionUp)
          showError(parsed.message);
        else
          attemptFailed(ws, parsed.message);
      }
    });
    ws.addEventListener('close', (closed) => {
      if (socket !== ws) return;
      socket = null;
      clearSecrets();
      if (closed.code === kCloseAccessEnded) {
        // The form would only open another socket with the same link; Reconnect asks this
        // browser's sign-in for a new one.
        showRefusal({message: kAccessEnded, retry: true});
        return;
      }
      connectionEnded(sessionUp, closed.code);
    });
  }

  // The socket ended: when the link no longer gets in (the VM stopped or restarted), the page
  // says that rather than how the cut connection looked. The emulator's end cuts the guest's
  // connections a moment before Brennix has taken the VM down, so the link is looked at again
  // for a short while before the page says that only the connection ended.
  async function connectionEnded(sessionUp, code) {
    setStatus('Connection ended \u2014 checking the VM\u2026');
    let fresh = await loadConfig();
    for (let waited = 0; fresh && waited < kStopSettleMs; waited += kStopCheckMs) {
      await new Promise((resolve) => setTimeout(resolve, kStopCheckMs));
      fresh = await loadConfig();
    }
    if (!fresh) {
      // The page said why (the VM stopped, most often); a quitting Brennix stops answering a
      // moment after its machines stopped.
      watchForGone();
      return;
    }
    config = fresh;
    showForwardProblem();
    if (sessionUp) {
      setStatus(code === 1000 ? 'Connection closed.' : 'Disconnected.');
    } else {
      showError('The connection to Brennix ended before the SSH session started.');
      setStatus('Not connected');
    }
    byId('login').hidden = false;
  }

  function watchForGone() {
    stopWatch();
    endWatch = watchChannelEnd(askConfig, (finding) => {
      if (finding === 'gone') showRefusal({message: kServerGone, retry: true});
    }, vmName);
  }

  function stopWatch() {
    if (endWatch) endWatch.stop();
    endWatch = null;
  }

  // Once the VM runs again, or this browser signed in again: a new link and the form.
  async function reconnect() {
    stopWatch();
    byId('reconnect').hidden = true;
    setStatus('');
    const fresh = await loadConfig();
    if (!fresh) return;
    config = fresh;
    showForm();
  }

  function readKeyFile() {
    const file = byId('key-file').files[0];
    if (!file) return;
    const reader = new FileReader();
    reader.addEventListener('load', () => {
      byId('private-key').value = typeof reader.result === 'string' ? reader.result : '';
    });
    reader.readAsText(file);
  }

  async function start() {
    setText(byId('vm-name'), vmName);
    document.title = vmName + ' \u2014 SSH';
    byId('plain-http').hidden =
        window.location.protocol !== 'http:' || isLocalHost(window.location.hostname);
    config = await loadConfig();
    if (!config) return;
    showForm();
    ensureTerminal();
  }

  byId('use-stored').addEventListener('change', updateSecretFields);
  byId('key-file').addEventListener('change', readKeyFile);
  byId('login').addEventListener('submit', connect);
  byId('reconnect').addEventListener('click', reconnect);
  start();
})();
