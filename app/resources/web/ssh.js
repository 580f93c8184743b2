'use strict';

(() => {
  const {
    api,
    setText,
    socketURL,
    nameFromPath,
    queryValue,
    createTerminal,
    kCloseAccessEnded,
    kAccessEnded,
    accessEndedAnswer,
    renewLink,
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
  }

  function isLocalHost(host) {
    return host === '127.0.0.1' || host === '[::1]' || host === '::1' || host === 'localhost';
  }

  async function loadConfig() {
    const query = () => '?name=' + encodeURIComponent(vmName) +
        (token === null ? '' : '&token=' + encodeURIComponent(token));
    const invalidLink = 'This SSH link is no longer valid: the VM is not running or was ' +
        'restarted. Open it again from the dashboard.';
    let answer = await api('/api/ssh-config' + query());
    if (answer.status === 401) {
      // An out-of-date link gets a new token from this browser's sign-in, if it still holds.
      const renewed = await renewLink(vmName, accessEndedAnswer(answer), invalidLink, answer);
      if (!renewed.token) {
        showProblem(renewed.message);
        return null;
      }
      token = renewed.token;
      answer = await api('/api/ssh-config' + query());
    }
    if (answer.status === 401) {
      showProblem(accessEndedAnswer(answer) ? kAccessEnded : invalidLink);
      return null;
    }
    if (answer.status === 404) {
      showProblem('VM not found');
      return null;
    }
    if (!answer.ok || !answer.body) {
      showProblem('This SSH link is incomplete.');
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

  // What a machine without an SSH forward lacks, as the README's SSH section lists it.
  function noForwardText() {
    const port = Number.isInteger(config.sshPort) && config.sshPort !== 22 ?
        '22 or ' + config.sshPort : '22';
    return 'No SSH forward: this VM needs a TCP port forward to guest port ' + port +
        ' on an adapter of a custom host network with a reserved host number. ' +
        'A new forward takes effect at the VM\u2019s next start.';
  }

  function showForm() {
    byId('user').value = config.sshUsername || '';
    setText(byId('stored-label'), usesKey() ? 'Use the stored key' : 'Use the stored password');
    byId('stored-row').hidden = !hasStored();
    byId('use-stored').checked = hasStored();
    updateSecretFields();
    if (!config.hasIP) {
      setText(byId('no-ip'), noForwardText());
      byId('no-ip').hidden = false;
    }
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

  function connect(event) {
    event.preventDefault();
    if (socket) return;
    showError('');
    ensureTerminal();
    terminal.reset();
    byId('login').hidden = true;
    setStatus('Connecting\u2026');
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
      if (closed.code === kCloseAccessEnded) {
        // The form would only open another socket with the same link.
        socket = null;
        clearSecrets();
        showError('');
        setStatus(kAccessEnded);
        return;
      }
      if (!sessionUp) {
        attemptFailed(ws, 'The connection to Brennix ended before the SSH session started.');
        return;
      }
      socket = null;
      clearSecrets();
      setStatus(closed.code === 1000 ? 'Connection closed.' : 'Disconnected.');
      byId('login').hidden = false;
    });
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
  start();
})();
