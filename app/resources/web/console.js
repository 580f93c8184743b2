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

  const vmName = nameFromPath('/console/');
  let token = queryValue('token');
  const portIndex = queryValue('port') || '0';

  let terminal = null;
  let fitAddon = null;
  let socket = null;
  // Looks why the socket ended, until the page connects again.
  let endWatch = null;

  function setStatus(text) {
    setText(byId('status'), text);
  }

  function showProblem(text) {
    setText(byId('vm-name'), vmName);
    setText(byId('port-label'), ' \u2014 serial port ' + portIndex);
    const problem = byId('problem');
    setText(problem, text);
    problem.hidden = false;
    byId('terminal').hidden = true;
    byId('reconnect').hidden = true;
    setStatus('');
  }

  const kNoAnswer = (answer) => 'Brennix could not answer (HTTP ' + answer.status + ').';

  const invalidLink =
      'This console link is no longer valid: the VM is not running or was restarted. ' +
      'Open the console again from the dashboard.';

  // Says why the page cannot connect; Reconnect stays offered while the VM only does not run.
  function showRefusal(renewed) {
    if (!renewed.retry) {
      showProblem(renewed.message);
      return;
    }
    setStatus(renewed.message);
    byId('reconnect').hidden = false;
  }

  // The page's settings for its link. A link without a token is sent without one, so that the
  // server calls it incomplete.
  function askConfig() {
    return api('/api/console-config?name=' + encodeURIComponent(vmName) +
               (token === null ? '' : '&token=' + encodeURIComponent(token)) +
               '&port=' + encodeURIComponent(portIndex));
  }

  async function loadConfig() {
    let answer = await askConfig();
    if (answer.status === 401) {
      // An out-of-date link gets a new token from this browser's sign-in, if it still holds.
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
    if (answer.status === 400 || (answer.ok && !answer.body)) {
      showProblem('This console link is incomplete.');
      return null;
    }
    if (!answer.ok) {
      // The link gets in, but Brennix could not answer (the VM's configuration does not read):
      // its words, and Reconnect for once the cause is mended.
      showRefusal({message: messageOf(answer, kNoAnswer(answer)), retry: true});
      return null;
    }
    return answer.body;
  }

  function applyColours(config) {
    document.body.style.background = config.bgHex;
    const toolbar = byId('toolbar');
    toolbar.style.background = config.toolbarBg;
    toolbar.style.borderBottomColor = config.toolbarBorder;
    toolbar.style.color = config.titleColor;
    byId('vm-name').style.color = config.titleStrong;
    setText(byId('vm-name'), config.vmName);
    setText(byId('port-label'), ' \u2014 serial port ' + config.portIndex);
    document.title = config.vmName + ' \u2014 Console';
  }

  function ensureTerminal(config) {
    if (terminal) {
      terminal.options.theme = config.xtermTheme;
      terminal.reset();
      return;
    }
    const send = (data) => {
      if (socket && socket.readyState === WebSocket.OPEN) socket.send(data);
    };
    ({terminal, fitAddon} = createTerminal(byId('terminal'), config.xtermTheme, send, send));
    window.addEventListener('resize', () => fitAddon.fit());
    terminal.focus();
  }

  function connect(config) {
    setStatus('Connecting\u2026');
    byId('reconnect').hidden = true;
    const ws = new WebSocket(socketURL(config.wsPath));
    ws.binaryType = 'arraybuffer';
    socket = ws;
    ws.addEventListener('open', () => {
      if (socket !== ws) return;
      setStatus('Connected');
      terminal.focus();
    });
    ws.addEventListener('message', (event) => {
      if (socket !== ws) return;
      if (typeof event.data === 'string')
        terminal.write(event.data);
      else
        terminal.write(new Uint8Array(event.data));
    });
    ws.addEventListener('close', (event) => {
      if (socket !== ws) return;
      socket = null;
      if (event.code === kCloseAccessEnded) {
        accessEnded();
        return;
      }
      const paused = event.code === 1000 && event.reason === 'paused';
      setStatus(paused ? kPausedClosed : 'Console closed \u2014 checking Brennix\u2026');
      byId('reconnect').hidden = false;
      watchEnd(paused ? kPausedClosed : event.code === 1000 ? 'Console closed.' : 'Disconnected.');
    });
  }

  const kPausedClosed = 'Console closed: the VM paused. Reconnect once it runs again.';

  // The socket ended: the page says whether Brennix went away, the VM stopped or runs again
  // after a restart, or Brennix could not answer (in its words), and `stillRuns` when none.
  function watchEnd(stillRuns) {
    stopWatch();
    endWatch = watchChannelEnd(askConfig, (finding, detail) => {
      if (finding === 'accessEnded') {
        stopWatch();
        accessEnded();
        return;
      }
      // The VM runs a new run: the link from this browser's sign-in reaches it.
      if (finding === 'restarted') token = detail;
      const texts = {
        gone: kServerGone,
        ended: 'Console closed: the VM stopped.',
        restarted: 'Console closed: the VM restarted. Reconnect to its new run.',
        runEnded: 'Console closed: the VM stopped or restarted.',
        unread: stillRuns + ' ' + detail,
        open: stillRuns,
      };
      setStatus(texts[finding]);
    }, vmName);
  }

  function stopWatch() {
    if (endWatch) endWatch.stop();
    endWatch = null;
  }

  // The page's web token ended: one from this browser's own sign-in takes its place when it
  // still holds.
  async function accessEnded() {
    setStatus(kAccessEnded);
    const renewed = await renewLink(vmName, true, kAccessEnded, null);
    if (renewed.token) {
      token = renewed.token;
      start();
      return;
    }
    setStatus(renewed.message);
    byId('reconnect').hidden = !renewed.retry;
  }

  // Why the socket would refuse this port, or null: the page then offers no Reconnect either.
  function portRefusal(config) {
    if (config.portMode === 'File') {
      return 'Serial port ' + config.portIndex + ' is not a console: it writes to a log file.';
    }
    if (config.portMode === '') return 'No serial port ' + config.portIndex + '.';
    return null;
  }

  async function start() {
    stopWatch();
    byId('reconnect').hidden = true;
    const config = await loadConfig();
    if (!config) return;
    const refusal = portRefusal(config);
    if (refusal) {
      showProblem(refusal);
      document.title = config.vmName + ' \u2014 Console';
      return;
    }
    applyColours(config);
    if (config.paused === true) {
      // A pause closes the console; it opens once the VM runs again.
      setStatus('The VM is paused. Reconnect once it runs again.');
      byId('reconnect').hidden = false;
      return;
    }
    ensureTerminal(config);
    connect(config);
  }

  byId('reconnect').addEventListener('click', start);
  start();
})();
