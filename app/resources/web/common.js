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

  // A page whose link was refused (or whose socket was closed because its access ended, with
  // `ended` true) asks for a new web token with this browser's own sign-in. Answers {token}, the
  // page's address then carrying it, or {message, retry}: what to say, and whether Reconnect can
  // try again (the VM exists but does not run, or the access ended and a sign-in in another tab
  // brings a new link). `invalidText` is the page's own word for a link
  // that only is out of date; `refused` is the answer that refused the link, if any.
  async function renewLink(vmName, ended, invalidText, refused) {
    const answer = await api('/vm/webtoken?name=' + encodeURIComponent(vmName));
    const body = answer.body || {};
    if (answer.ok && typeof body.token === 'string') {
      const url = new URL(window.location.href);
      url.searchParams.set('token', body.token);
      window.history.replaceState(null, '', url.href);
      return {token: body.token};
    }
    const refusedReason = refused && refused.body ? refused.body.reason : undefined;
    if (body.reason === 'noSuchMachine' || refusedReason === 'noSuchMachine')
      return {message: 'The VM \u201c' + vmName + '\u201d does not exist.', retry: false};
    if (body.reason === 'notRunning')
      return {message: 'The VM is not running. Start it, then Reconnect.', retry: true};
    if (ended || refusedReason === 'accessEnded') return {message: kAccessEnded, retry: true};
    return {message: invalidText, retry: false};
  }

  // What a page says once Brennix does not answer.
  const kServerGone = 'Brennix cannot be reached: it quit or the connection was lost.';

  // Why a page's live channel ended, found by asking the page's own config route (`ask`,
  // answering as api() does) at once and again until stop(): four times a second for the first
  // seconds, then every five. `found` hears each new finding: 'gone' (no answer: Brennix quit
  // or the connection to it was lost; the watch ends there), 'ended' (the link no longer gets
  // in: the run it belonged to ended, the VM stopped), 'accessEnded' (the link was taken back)
  // or 'open' (the link still gets in: the VM runs). The end of a run reaches a channel a
  // moment before its link stops getting in, and a quitting Brennix ends its machines' runs
  // before it stops answering: hence the looks again.
  function watchChannelEnd(ask, found) {
    let watching = true;
    let timer = null;
    let last = null;
    let looks = 0;
    const look = async () => {
      const answer = await ask();
      if (!watching) return;
      let finding = 'ended';
      if (answer.status === 0)
        finding = 'gone';
      else if (answer.ok)
        finding = 'open';
      else if (accessEndedAnswer(answer))
        finding = 'accessEnded';
      if (finding !== last) {
        last = finding;
        found(finding);
      }
      if (!watching || finding === 'gone') return;
      looks += 1;
      timer = setTimeout(look, looks < 12 ? 250 : 5000);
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
    kServerGone,
    watchChannelEnd,
  };
})();
