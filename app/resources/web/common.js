'use strict';

// Shared helpers of the Brennix pages. Text from the server is only ever inserted as text.
const Brennix = (() => {
  // Sends a request and answers {status, ok, body}; body is the parsed JSON answer or null.
  async function api(path, options = {}) {
    const init = Object.assign({credentials: 'same-origin', cache: 'no-store'}, options);
    init.headers = Object.assign({Accept: 'application/json'}, options.headers || {});
    if (options.json !== undefined) {
      init.method = init.method || 'POST';
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(options.json);
      delete init.json;
    }
    let response;
    try {
      response = await fetch(path, init);
    } catch (error) {
      return {
        status: 0,
        ok: false,
        body: {result: 'error', message: 'The server cannot be reached.'}
      };
    }
    let body = null;
    try {
      body = JSON.parse(await response.text());
    } catch (error) {
      body = null;
    }
    return {status: response.status, ok: response.ok, body};
  }

  // The "message" of an answer, or a fallback.
  function messageOf(answer, fallback) {
    if (answer && answer.body && typeof answer.body.message === 'string')
      return answer.body.message;
    return fallback;
  }

  // An element with attributes (set with setAttribute) and children (strings become text nodes).
  function element(tag, attributes = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
      if (value === false || value === null || value === undefined) continue;
      node.setAttribute(name, value === true ? '' : String(value));
    }
    for (const child of children) {
      if (child === null || child === undefined) continue;
      node.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
    }
    return node;
  }

  function setText(node, text) {
    node.textContent = text === null || text === undefined ? '' : String(text);
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  // A WebSocket URL on this page's own host and port: wss: on an https: page, else ws:.
  function socketURL(path) {
    const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
    return scheme + '//' + window.location.host + path;
  }

  // The machine name of a page "/<prefix>/<name>", percent-decoded once.
  function nameFromPath(prefix) {
    const rest = window.location.pathname.slice(prefix.length);
    try {
      return decodeURIComponent(rest);
    } catch (error) {
      return rest;
    }
  }

  // The close code of a page's socket whose access was taken back (the sign-in that opened the
  // page ended, or the token behind its link was revoked), and what the page then says: the
  // same link will not work again, but Reconnect gets a new one once this browser is signed in
  // again.
  const kCloseAccessEnded = 1008;
  const kAccessEnded = 'Access ended: sign in again.';

  // Whether a refused answer says that the page's link was taken back (a page loaded again
  // after its access ended).
  function accessEndedAnswer(answer) {
    return Boolean(answer && answer.body && answer.body.reason === 'accessEnded');
  }

  // What a page says when its link no longer gets in and this browser holds no sign-in that
  // Brennix knows (it never signed in, or Brennix quit and came back since): a sign-in on the
  // dashboard lets Reconnect get a new link.
  const kSignInAgain = 'This link is no longer valid and this browser is not signed in to ' +
      'Brennix: sign in again on the dashboard, then Reconnect.';

  // Asks for a web token of the VM's run in progress with this browser's own sign-in. Answers
  // {token}, the page's address then carrying it, or {reason}: 'notRunning', 'noSuchMachine',
  // 'signIn' (no sign-in that Brennix knows came with the request), 'gone' (no answer) or
  // 'refused' (anything else).
  async function fetchRunToken(vmName) {
    const answer = await api('/vm/webtoken?name=' + encodeURIComponent(vmName));
    const body = answer.body || {};
    if (answer.ok && typeof body.token === 'string') {
      const url = new URL(window.location.href);
      url.searchParams.set('token', body.token);
      window.history.replaceState(null, '', url.href);
      return {token: body.token};
    }
    if (answer.status === 0) return {reason: 'gone'};
    if (body.reason === 'notRunning' || body.reason === 'noSuchMachine') return {reason: body.reason};
    if (answer.status === 401) return {reason: 'signIn'};
    return {reason: 'refused'};
  }

  // A page whose link was refused (or whose socket was closed because its access ended, with
  // `ended` true) asks for a new web token with this browser's own sign-in. Answers {token}, the
  // page's address then carrying it, or {message, retry}: what to say, and whether Reconnect can
  // try again (the VM exists but does not run, Brennix does not answer, or a sign-in brings a
  // new link). `invalidText` is the page's own word for a link that only is out of date;
  // `refused` is the answer that refused the link, if any.
  async function renewLink(vmName, ended, invalidText, refused) {
    const run = await fetchRunToken(vmName);
    if (run.token) return {token: run.token};
    const refusedReason = refused && refused.body ? refused.body.reason : undefined;
    if (run.reason === 'noSuchMachine' || refusedReason === 'noSuchMachine')
      return {message: 'The VM \u201c' + vmName + '\u201d does not exist.', retry: false};
    if (run.reason === 'notRunning')
      return {message: 'The VM is not running. Start it, then Reconnect.', retry: true};
    if (ended || refusedReason === 'accessEnded') return {message: kAccessEnded, retry: true};
    if (run.reason === 'gone') return {message: kServerGone, retry: true};
    if (run.reason === 'signIn') return {message: kSignInAgain, retry: true};
    return {message: invalidText, retry: false};
  }

  // What a page says once Brennix does not answer.
  const kServerGone = 'Brennix cannot be reached: it quit or the connection was lost.';

  // Why a page's live channel ended, found by asking the page's own config route (`ask`,
  // answering as api() does) at once and again until stop(): four times a second for the first
  // seconds, then every second for half a minute, then every five. `found(finding, detail)`
  // hears each new finding:
  //   'gone': no answer, Brennix quit or the connection to it was lost (the watch ends there);
  //   'open': the link still gets in, the VM runs;
  //   'accessEnded': the link was taken back;
  //   'unread': the link gets in but Brennix could not answer; `detail` is its message (the
  //     machine's configuration does not read, naming the file and why);
  //   'restarted': the link no longer gets in, and the VM runs again in a new run; `detail` is
  //     its new web token from this browser's sign-in (the watch ends there);
  //   'ended': the link no longer gets in, and the VM does not run (it stopped) or is gone;
  //   'runEnded': the link no longer gets in, and without a sign-in the page cannot tell
  //     whether the VM stopped or runs again.
  // The end of a run reaches a channel a moment before its link stops getting in, a restart
  // starts the next run a moment after the last one ended, and a quitting Brennix ends its
  // machines' runs before it stops answering: hence the looks again.
  function watchChannelEnd(ask, found, vmName) {
    let watching = true;
    let timer = null;
    let last = null;
    let lastDetail = null;
    let looks = 0;
    const look = async () => {
      const answer = await ask();
      if (!watching) return;
      let finding = 'ended';
      let detail = null;
      if (answer.status === 0) {
        finding = 'gone';
      } else if (answer.ok) {
        finding = 'open';
      } else if (accessEndedAnswer(answer)) {
        finding = 'accessEnded';
      } else if (answer.status !== 401) {
        finding = 'unread';
        detail = messageOf(answer, 'Brennix could not answer (HTTP ' + answer.status + ').');
      } else {
        const run = await fetchRunToken(vmName);
        if (!watching) return;
        if (run.token) {
          finding = 'restarted';
          detail = run.token;
        } else if (run.reason === 'gone') {
          finding = 'gone';
        } else if (run.reason === 'signIn' || run.reason === 'refused') {
          finding = 'runEnded';
        }
      }
      if (finding !== last || detail !== lastDetail) {
        last = finding;
        lastDetail = detail;
        found(finding, detail);
      }
      if (!watching || finding === 'gone' || finding === 'restarted') return;
      looks += 1;
      timer = setTimeout(look, looks < 12 ? 250 : looks < 40 ? 1000 : 5000);
    };
    look();
    return {
      stop() {
        watching = false;
        clearTimeout(timer);
      },
    };
  }

  function queryValue(name) {
    return new URLSearchParams(window.location.search).get(name);
  }

  // An xterm.js terminal opened in `host` with the pages' font and fitted to it. What the user
  // types goes to `onText` (a string) and, for xterm's binary input, to `onBytes` (a Uint8Array).
  function createTerminal(host, theme, onText, onBytes) {
    const terminal = new Terminal({
      theme,
      cursorBlink: true,
      scrollback: 5000,
      fontFamily: '"DejaVu Sans Mono", "Liberation Mono", ui-monospace, Menlo, Consolas, monospace',
      fontSize: 14,
      lineHeight: 1.2,
    });
    const fitAddon = new FitAddon.FitAddon();
    terminal.loadAddon(fitAddon);
    terminal.open(host);
    fitAddon.fit();
    terminal.onData(onText);
    terminal.onBinary((data) => {
      const bytes = new Uint8Array(data.length);
      for (let i = 0; i < data.length; ++i) bytes[i] = data.charCodeAt(i) & 0xff;
      onBytes(bytes);
    });
    return {terminal, fitAddon};
  }

  return {
    api,
    messageOf,
    element,
    setText,
    clear,
    socketURL,
    nameFromPath,
    queryValue,
    createTerminal,
    kCloseAccessEnded,
    kAccessEnded,
    accessEndedAnswer,
    renewLink,
    kSignInAgain,
    kServerGone,
    watchChannelEnd,
  };
})();
