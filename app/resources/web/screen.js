'use strict';

(() => {
  const {
    api,
    messageOf,
    setText,
    socketURL,
    nameFromPath,
    queryValue,
    kCloseAccessEnded,
    kAccessEnded,
    accessEndedAnswer,
    renewLink,
    kServerGone,
    watchChannelEnd,
  } = Brennix;
  const byId = (id) => document.getElementById(id);
  const keymap = window.BRENNIX_KEYMAP || {};

  const vmName = nameFromPath('/screen/');
  let token = queryValue('token');
  const canvas = byId('screen');
  const context2d = canvas.getContext('2d');

  const invalidLink =
      'This screen link is no longer valid: the VM is not running or was restarted. ' +
      'Open the screen again from the dashboard.';
  const kindNames = {h264: 'H.264', h265: 'HEVC'};
  const probes = {h264: 'avc1.4d0028', h265: 'hvc1.1.6.L120.B0'};
  const retryDelays = [1000, 2000, 4000];
  // The JPEG quality asked for: a text console at 1.0 costs about four times the bytes.
  const jpegQuality = 0.7;

  // What the page says while the machine is paused: the picture is its screen as it stopped.
  const kPausedStatus = 'Connected \u2014 the VM is paused.';
  let paused = false;
  let screenSocket = null;
  let inputSocket = null;
  let stopped = false;
  let retries = 0;
  let retryTimer = null;
  // Looks why the sockets ended, until the page connects again.
  let endWatch = null;

  // Video state: the codec asked for or in use, its decoder, and whether deltas wait for a
  // keyframe.
  let codec = null;
  let codecString = null;
  let decoder = null;
  let waitForKeyframe = true;
  let imagesSince = null;

  function setStatus(text) {
    setText(byId('status'), text);
  }
  function setKind(text) {
    setText(byId('picture-kind'), text);
  }

  function showProblem(text) {
    stopped = true;
    stopWatch();
    closeSockets();
    setText(byId('vm-name'), vmName);
    const problem = byId('problem');
    setText(problem, text);
    problem.hidden = false;
    byId('stage').hidden = true;
    setStatus('');
  }

  function sizeCanvas(width, height) {
    if (width > 0 && height > 0 && (canvas.width !== width || canvas.height !== height)) {
      canvas.width = width;
      canvas.height = height;
      fitCanvas();
    }
  }

  // The canvas box keeps the picture's aspect ratio, so pointer positions map straight onto it.
  function fitCanvas() {
    const stage = byId('stage');
    const scale = Math.min(stage.clientWidth / canvas.width, stage.clientHeight / canvas.height);
    if (!(scale > 0)) return;
    canvas.style.width = Math.floor(canvas.width * scale) + 'px';
    canvas.style.height = Math.floor(canvas.height * scale) + 'px';
  }

  // An out-of-date link gets a new token from this browser's sign-in, if it still holds; false
  // when there is none, the page then saying why (Reconnect stays offered while the VM only
  // does not run or this browser may sign in again; the last picture stays).
  async function renewToken(ended, refused) {
    const renewed = await renewLink(vmName, ended, invalidLink, refused);
    if (renewed.token) {
      token = renewed.token;
      return true;
    }
    if (renewed.retry) {
      stopped = true;
      closeSockets();
      setStatus(renewed.message);
      byId('reconnect').hidden = false;
    } else {
      showProblem(renewed.message);
    }
    return false;
  }

  function askConfig() {
    return api('/api/screen-config?name=' + encodeURIComponent(vmName) +
               (token === null ? '' : '&token=' + encodeURIComponent(token)));
  }

  async function loadConfig() {
    let answer = await askConfig();
    if (answer.status === 401) {
      if (!(await renewToken(accessEndedAnswer(answer), answer))) return null;
      answer = await askConfig();
    }
    if (answer.status === 401) {
      if (accessEndedAnswer(answer)) {
        await renewToken(true, answer);
      } else {
        showProblem(invalidLink);
      }
      return null;
    }
    if (answer.status === 0) {
      showEnded(kServerGone);
      return null;
    }
    if (!answer.ok || !answer.body) {
      // The link gets in, but Brennix could not answer (the VM's configuration does not read):
      // its words, and Reconnect for once the cause is mended.
      showEnded(messageOf(answer, 'Brennix could not answer (HTTP ' + answer.status + ').'));
      return null;
    }
    return answer.body;
  }

  // --- Video

  function closeDecoder() {
    if (decoder) {
      try {
        decoder.close();
      } catch (error) { /* already closed */
      }
    }
    decoder = null;
  }

  function sendScreen(object) {
    if (screenSocket && screenSocket.readyState === WebSocket.OPEN)
      screenSocket.send(JSON.stringify(object));
  }

  function makeDecoder() {
    closeDecoder();
    waitForKeyframe = true;
    const made = new VideoDecoder({
      output: (frame) => {
        sizeCanvas(frame.displayWidth, frame.displayHeight);
        context2d.drawImage(frame, 0, 0, canvas.width, canvas.height);
        frame.close();
        setKind(kindNames[codec] || '');
      },
      error: () => {
        if (decoder !== made) return;
        makeDecoder();
        sendScreen({keyframe: true});
      },
    });
    made.configure({codec: codecString, optimizeForLatency: true});
    decoder = made;
  }

  async function supported(name) {
    if (!window.VideoDecoder) return false;
    try {
      const answer = await VideoDecoder.isConfigSupported({codec: probes[name]});
      return Boolean(answer && answer.supported);
    } catch (error) {
      return false;
    }
  }

  async function chooseCodec(codecs) {
    for (const name of ['h264', 'h265']) {
      if (codecs.includes(name) && await supported(name)) return name;
    }
    return null;
  }

  function askForCodec(name) {
    codec = name;
    imagesSince = null;
    sendScreen({fps: 30});
    sendScreen({codec: name});
  }

  async function handleText(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch (error) {
      return;
    }
    if (!message || typeof message !== 'object') return;
    if (message.type === 'state' && message.state === 'stopped') {
      machineStopped();
      return;
    }
    if (message.type === 'state' && (message.state === 'paused' || message.state === 'running')) {
      paused = message.state === 'paused';
      setStatus(paused ? kPausedStatus : 'Connected');
      return;
    }
    if (message.type === 'caps') {
      const chosen = await chooseCodec(Array.isArray(message.codecs) ? message.codecs : []);
      if (chosen) askForCodec(chosen);
      return;
    }
    if (message.codec === 'restart') {
      closeDecoder();
      if (codec) askForCodec(codec);
      return;
    }
    if ((message.codec === 'h264' || message.codec === 'h265') && message.accepted === true) {
      codec = message.codec;
      codecString = message.codecString;
      sizeCanvas(message.width, message.height);
      makeDecoder();
      return;
    }
    if (message.accepted === false) {
      codec = null;
      closeDecoder();
      sendScreen({fps: 10});
    }
  }

  function handleVideo(bytes) {
    if (!decoder || bytes.length < 10) return;
    const keyframe = bytes[1] === 1;
    if (waitForKeyframe && !keyframe) return;
    if (decoder.decodeQueueSize > 3 && !keyframe) {
      waitForKeyframe = true;
      sendScreen({keyframe: true});
      return;
    }
    waitForKeyframe = false;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const timestamp = Number(view.getBigInt64(2, true));
    try {
      decoder.decode(new EncodedVideoChunk({
        type: keyframe ? 'key' : 'delta',
        timestamp,
        data: bytes.subarray(10),
      }));
    } catch (error) {
      makeDecoder();
      sendScreen({keyframe: true});
    }
  }

  function imageArrived() {
    // Images for two seconds while a codec is on: another viewer turned video off.
    if (codec) {
      const now = performance.now();
      if (imagesSince === null)
        imagesSince = now;
      else if (now - imagesSince >= 2000)
        askForCodec(codec);
    }
  }

  // Pictures are drawn in the order they came, however long each takes to decode: a changed
  // part must not end up under the older picture it changes.
  let drawing = Promise.resolve();
  function drawInOrder(decoding, draw, failed) {
    drawing = drawing.then(async () => {
      let decoded;
      try {
        decoded = await decoding;
      } catch (error) {
        failed();
        return;
      }
      draw(decoded);
    });
  }

  function handleImage(bytes, kind) {
    imageArrived();
    const decoding = createImageBitmap(
        new Blob([bytes], {type: kind === 'PNG' ? 'image/png' : 'image/jpeg'}));
    drawInOrder(decoding, (bitmap) => {
      sizeCanvas(bitmap.width, bitmap.height);
      context2d.drawImage(bitmap, 0, 0);
      bitmap.close();
      setKind(kind);
    }, () => {});  // a picture that cannot be decoded is skipped
  }

  // The parts of the screen that changed since the last picture, each a JPEG for its place.
  function handlePatches(bytes) {
    imageArrived();
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    if (bytes.length < 7) return;
    const width = view.getUint16(1, true);
    const height = view.getUint16(3, true);
    const count = view.getUint16(5, true);
    const places = [];
    const decodings = [];
    for (let at = 7, i = 0; i < count; ++i) {
      if (at + 8 > bytes.length) return;
      const length = view.getUint32(at + 4, true);
      if (at + 8 + length > bytes.length) return;
      places.push([view.getUint16(at, true), view.getUint16(at + 2, true)]);
      decodings.push(createImageBitmap(
          new Blob([bytes.subarray(at + 8, at + 8 + length)], {type: 'image/jpeg'})));
      at += 8 + length;
    }
    // A part that cannot be drawn where it belongs asks for the whole picture.
    const whole = () => sendScreen({keyframe: true});
    drawInOrder(Promise.all(decodings), (bitmaps) => {
      const fits = canvas.width === width && canvas.height === height;
      bitmaps.forEach((bitmap, i) => {
        if (fits) context2d.drawImage(bitmap, places[i][0], places[i][1]);
        bitmap.close();
      });
      if (fits) setKind('JPEG'); else whole();
    }, whole);
  }

  function handleBinary(data) {
    const bytes = new Uint8Array(data);
    if (bytes.length === 0) return;
    if (bytes[0] === 0x01) {
      imagesSince = null;
      handleVideo(bytes);
    } else if (bytes[0] === 0x02) {
      handlePatches(bytes);
    } else if (bytes[0] === 0xFF && bytes[1] === 0xD8) {
      handleImage(bytes, 'JPEG');
    } else if (bytes[0] === 0x89) {
      handleImage(bytes, 'PNG');
    }
  }

  // --- Input

  const MODIFIER_FLAGS = {
    CapsLock: 0x10000,
    ShiftLeft: 0x20000,
    ShiftRight: 0x20000,
    ControlLeft: 0x40000,
    ControlRight: 0x40000,
    AltLeft: 0x80000,
    AltRight: 0x80000,
    MetaLeft: 0x100000,
    MetaRight: 0x100000,
  };
  const heldModifiers = new Set();
  const heldKeys = new Set();
  // A key goes to the guest once the page knows whether it was tapped or held. Released
  // within TAP_MS, it goes as one "keypress" message that carries how long it was held: the
  // guest then sees that hold however late the message arrives, and never repeats a key the
  // person only tapped. Held longer, it goes down at TAP_MS and up when released, and the
  // guest's own repeat may start. Anything else the keyboard does first sends a waiting press
  // down, so that keys keep their order.
  const TAP_MS = 150;
  let pendingPress = null;

  function sendPendingPress() {
    if (!pendingPress) return;
    const press = pendingPress;
    pendingPress = null;
    clearTimeout(press.timer);
    sendInput({type: 'keydown', keyCode: press.keyCode, modifiers: press.modifiers});
  }

  function sendTap() {
    const press = pendingPress;
    pendingPress = null;
    clearTimeout(press.timer);
    const heldMs = Math.max(0, Math.min(TAP_MS, Math.round(performance.now() - press.at)));
    sendInput({type: 'keypress', keyCode: press.keyCode, modifiers: press.modifiers, heldMs});
  }
  let capsLock = false;

  function modifierFlags() {
    let flags = capsLock ? 0x10000 : 0;
    for (const code of heldModifiers) flags |= MODIFIER_FLAGS[code];
    return flags;
  }

  function sendInput(object) {
    if (inputSocket && inputSocket.readyState === WebSocket.OPEN)
      inputSocket.send(JSON.stringify(object));
  }

  function position(event) {
    const width = canvas.clientWidth || 1;
    const height = canvas.clientHeight || 1;
    return {
      x: Math.min(1, Math.max(0, event.offsetX / width)),
      y: Math.min(1, Math.max(0, event.offsetY / height)),
    };
  }

  function sendPointer(type, event) {
    sendInput(Object.assign({type}, position(event), {modifiers: modifierFlags()}));
  }

  canvas.addEventListener('pointermove', (event) => {
    sendPointer((event.buttons & 1) ? 'mousedragged' : 'mousemove', event);
  });
  canvas.addEventListener('pointerdown', (event) => {
    canvas.focus();
    if (event.button === 0)
      sendPointer('mousedown', event);
    else if (event.button === 2)
      sendPointer('rightmousedown', event);
    else
      return;
    event.preventDefault();
  });
  canvas.addEventListener('pointerup', (event) => {
    if (event.button === 0)
      sendPointer('mouseup', event);
    else if (event.button === 2)
      sendPointer('rightmouseup', event);
  });
  canvas.addEventListener('contextmenu', (event) => event.preventDefault());
  canvas.addEventListener('wheel', (event) => {
    const unit = event.deltaMode === 1 ? 40 : event.deltaMode === 2 ? 800 : 1;
    sendInput(Object.assign(
        {type: 'scroll'}, position(event),
        {dx: -event.deltaX * unit, dy: -event.deltaY * unit, modifiers: modifierFlags()}));
    event.preventDefault();
  }, {passive: false});

  canvas.addEventListener('keydown', (event) => {
    const keyCode = keymap[event.code];
    if (keyCode === undefined) return;
    event.preventDefault();
    if (event.code in MODIFIER_FLAGS) {
      if (event.repeat) return;
      sendPendingPress();
      if (event.code === 'CapsLock')
        capsLock = !capsLock;
      else
        heldModifiers.add(event.code);
      sendInput({type: 'flagschanged', keyCode, modifiers: modifierFlags()});
      return;
    }
    if (event.repeat) {
      // The browser's own repeat of a key still waiting to be told a tap or a hold.
      if (pendingPress && pendingPress.code === event.code) return;
      // The repeat of another key held longer comes after the key pressed since.
      sendPendingPress();
    } else {
      sendPendingPress();
      heldKeys.add(event.code);
      pendingPress = {
        code: event.code, keyCode, modifiers: modifierFlags(), at: performance.now(),
        timer: setTimeout(sendPendingPress, TAP_MS),
      };
      return;
    }
    sendInput({type: 'keydown', keyCode, modifiers: modifierFlags()});
  });
  canvas.addEventListener('keyup', (event) => {
    const keyCode = keymap[event.code];
    if (keyCode === undefined) return;
    event.preventDefault();
    if (event.code in MODIFIER_FLAGS) {
      if (event.code === 'CapsLock') return;
      sendPendingPress();
      heldModifiers.delete(event.code);
      sendInput({type: 'flagschanged', keyCode, modifiers: modifierFlags()});
      return;
    }
    heldKeys.delete(event.code);
    if (pendingPress && pendingPress.code === event.code) {
      sendTap();
      return;
    }
    sendPendingPress();
    sendInput({type: 'keyup', keyCode, modifiers: modifierFlags()});
  });
  canvas.addEventListener('blur', () => {
    if (pendingPress) {
      heldKeys.delete(pendingPress.code);
      sendTap();
    }
    for (const code of Array.from(heldModifiers)) {
      heldModifiers.delete(code);
      sendInput({type: 'flagschanged', keyCode: keymap[code], modifiers: modifierFlags()});
    }
    for (const code of Array.from(heldKeys)) {
      heldKeys.delete(code);
      sendInput({type: 'keyup', keyCode: keymap[code], modifiers: modifierFlags()});
    }
  });

  // --- Connection

  function closeSockets() {
    for (const socket of [screenSocket, inputSocket]) {
      if (socket) {
        socket.onclose = null;
        try {
          socket.close();
        } catch (error) { /* already closed */
        }
      }
    }
    screenSocket = null;
    inputSocket = null;
    closeDecoder();
  }

  // The run the page showed ended: the picture stays as it was last seen, the page says whether
  // the VM stopped or runs again after a restart, and Reconnect tries again.
  function machineStopped() {
    showEnded('Screen closed \u2014 checking the VM\u2026');
    watchEnd(false);
  }

  // The sockets are closed and the page stops trying on its own; Reconnect tries again.
  function showEnded(text) {
    stopped = true;
    clearTimeout(retryTimer);
    closeSockets();
    setStatus(text);
    byId('reconnect').hidden = false;
  }

  // The sockets ended: the page says when Brennix went away. Otherwise, with `retry`, it
  // connects again after a while (a link that no longer gets in is then renewed or refused);
  // without, the VM stopped, as the page already says.
  function watchEnd(retry) {
    stopWatch();
    endWatch = watchChannelEnd(askConfig, (finding, detail) => {
      if (finding === 'gone') {
        showEnded(kServerGone);
      } else if (finding === 'accessEnded') {
        accessEnded();
      } else if (retry) {
        stopWatch();
        retryLater();
      } else if (finding === 'restarted') {
        // The VM runs a new run: the link from this browser's sign-in reaches it.
        token = detail;
        showEnded('Screen closed: the VM restarted. Reconnect to its new run.');
      } else if (finding === 'ended') {
        showEnded('Screen closed: the VM stopped.');
      } else if (finding === 'runEnded') {
        showEnded('Screen closed: the VM stopped or restarted.');
      } else if (finding === 'unread') {
        showEnded('Screen closed. ' + detail);
      }
    }, vmName);
  }

  function stopWatch() {
    if (endWatch) endWatch.stop();
    endWatch = null;
  }

  function retryLater() {
    stopped = false;
    setStatus('Disconnected \u2014 reconnecting\u2026');
    const delay = retries < retryDelays.length ? retryDelays[retries] : 10000;
    retries += 1;
    clearTimeout(retryTimer);
    retryTimer = setTimeout(connect, delay);
  }

  // The access that opened the page was taken back: the link will not work again, but one
  // from this browser's own sign-in takes its place when it still holds.
  async function accessEnded() {
    stopWatch();
    stopped = true;
    clearTimeout(retryTimer);
    closeSockets();
    setStatus(kAccessEnded);
    byId('reconnect').hidden = true;
    if (!(await renewToken(true, null))) return;
    stopped = false;
    retries = 0;
    connect();
  }

  function reconnect() {
    stopWatch();
    byId('reconnect').hidden = true;
    stopped = false;
    retries = 0;
    connect();
  }

  function socketClosed(event) {
    if (stopped) return;
    if (event && event.code === kCloseAccessEnded) {
      accessEnded();
      return;
    }
    // The run the sockets belonged to ended: they never reach a later one.
    if (event && event.code === 1000 && event.reason === 'The VM stopped.') {
      machineStopped();
      return;
    }
    // Until the page knows why, it tries nothing on its own.
    stopped = true;
    closeSockets();
    setStatus('Disconnected \u2014 checking Brennix\u2026');
    watchEnd(true);
  }

  async function connect() {
    if (stopped) return;
    setStatus('Connecting\u2026');
    // Every opening of the sockets holds one reference on the machine's display; the socket's
    // end gives it back.
    const query =
        '?name=' + encodeURIComponent(vmName) + '&token=' + encodeURIComponent(token || '');
    let registration = await api('/vm/screen/register' + query);
    if (registration.status === 401) {
      if (!(await renewToken(false, registration))) return;
      registration = await api('/vm/screen/register?name=' + encodeURIComponent(vmName) +
                               '&token=' + encodeURIComponent(token));
    }
    if (registration.status === 401) {
      showProblem(invalidLink);
      return;
    }
    if (!registration.ok) {
      socketClosed();
      return;
    }
    const suffix = encodeURIComponent(vmName) + '?token=' + encodeURIComponent(token || '');
    // The quality goes with the address, so that the first picture already has it.
    const screen = new WebSocket(socketURL('/ws/screen/' + suffix + '&quality=' + jpegQuality));
    screen.binaryType = 'arraybuffer';
    const input = new WebSocket(socketURL('/ws/input/' + suffix));
    screenSocket = screen;
    inputSocket = input;
    codec = null;
    paused = false;
    screen.onopen = () => {
      if (screenSocket !== screen) return;
      retries = 0;
      if (!paused) setStatus('Connected');
    };
    screen.onmessage = (event) => {
      if (screenSocket !== screen) return;
      if (typeof event.data === 'string')
        handleText(event.data);
      else
        handleBinary(event.data);
    };
    screen.onclose = (event) => {
      if (screenSocket === screen) socketClosed(event);
    };
    input.onclose = (event) => {
      if (inputSocket === input) socketClosed(event);
    };
  }

  async function start() {
    const config = await loadConfig();
    if (stopped) return;
    const name = (config && config.vmName) || vmName;
    setText(byId('vm-name'), name);
    document.title = name + ' \u2014 Screen';
    const width = config && config.displayWidth >= 1 ? config.displayWidth : 1280;
    const height = config && config.displayHeight >= 1 ? config.displayHeight : 800;
    sizeCanvas(width, height);
    fitCanvas();
    window.addEventListener('resize', fitCanvas);
    connect();
  }

  byId('reconnect').addEventListener('click', reconnect);
  start();
})();
