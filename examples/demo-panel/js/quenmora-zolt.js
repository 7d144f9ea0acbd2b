// Panel client: every element with data-macro="N" or data-run="N" sends one command to the
// agent when tapped and shows the agent's one-line reply.
//
// The page address carries where the agent listens and which macro file it has loaded, as
// in ?hostip=192.168.1.20:8010&fileid=demo. A tap opens a WebSocket to hostip, sends
// "fileid:demo_macro:N" (or "fileid:demo_run:N"), waits for the reply ("OK ..." or
// "ERR ..."), shows it and closes the socket; one connection per tap. The socket is opened
// when the finger touches the button, so that its handshake runs while the finger is still
// down, and the command goes out on the click that follows.
//
// Keep the socket address a "ws://" literal written directly inside the WebSocket
// constructor call below: the agent turns that literal into "wss://" when it hosts the
// panel with TLS, and leaves any other spelling alone.
(function () {
  "use strict";

  var REPLY_TIMEOUT_MS = 20000;
  var FLASH_MS = 900;
  // A socket opened on a touch that no click follows (a scroll, a long press) is closed after
  // this long.
  var EARLY_SOCKET_MS = 5000;

  // hostip goes into the socket address, so it must be a plain host with an optional port:
  // a name or IPv4 address, or an IPv6 address in brackets. Nothing that could add a path.
  var HOST_PATTERN = /^(?:[A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(?::\d{1,5})?$/;
  // The agent recognises "fileid:<id>_..." only for ids without "_" or blanks; other ids
  // can only be addressed by the short form "macro:N".
  var FILEID_PATTERN = /^[^_\s]+$/;

  var statusDot, statusTarget, statusReply, hint;
  var flashTimers = new WeakMap();
  // The socket opened for the button being touched: { pad, socket, timer }, or null.
  var early = null;

  function openSocket(hostip) {
    return new WebSocket("ws://" + hostip + "/echo");
  }

  function dropEarly() {
    if (!early) return;
    clearTimeout(early.timer);
    try {
      early.socket.close();
    } catch (e) {
      // already closed
    }
    early = null;
  }

  // The socket opened for this button's touch, if it is still usable; it is then the
  // caller's.
  function takeEarly(pad) {
    var e = early;
    if (!e) return null;
    if (e.pad !== pad || e.socket.readyState > 1) {
      dropEarly();
      return null;
    }
    clearTimeout(e.timer);
    early = null;
    return e.socket;
  }

  function openEarly(pad, address) {
    dropEarly();
    if (!address.hostOK || !entryOf(pad)) return;
    try {
      early = {
        pad: pad,
        socket: openSocket(address.hostip),
        timer: setTimeout(dropEarly, EARLY_SOCKET_MS),
      };
    } catch (e) {
      early = null; // the click reports it
    }
  }

  function readAddress(search) {
    var params = new URLSearchParams(search);
    var hostip = (params.get("hostip") || "").trim();
    var fileid = (params.get("fileid") || "").trim();
    return {
      hostip: hostip,
      fileid: fileid,
      hostOK: HOST_PATTERN.test(hostip),
      useFileID: FILEID_PATTERN.test(fileid),
    };
  }

  function entryOf(pad) {
    var kind = pad.hasAttribute("data-macro") ? "macro" : "run";
    var number = (pad.getAttribute("data-" + kind) || "").trim();
    return /^\d+$/.test(number) ? kind + ":" + number : "";
  }

  function commandFor(entry, address) {
    if (!address.useFileID) return entry;
    return "fileid:" + address.fileid + "_" + entry;
  }

  function setStatus(state, text) {
    statusDot.className = "dot is-" + state;
    if (text !== undefined) {
      statusReply.textContent = text;
      statusReply.className = "reply" + (state === "ready" ? "" : " is-" + state);
    }
  }

  // "ws://192.168.1.20:8010 · file demo": the scheme the socket really uses, the agent's
  // address and the file the commands are meant for.
  function describeTarget(scheme, address) {
    var file = address.useFileID ? "file " + address.fileid : "any file";
    statusTarget.textContent = scheme + "://" + address.hostip + " \u00b7 " + file;
  }

  // Sends one command on its own socket (`opened`, when one was opened for this tap) and calls
  // done(ok, text) exactly once: with the agent's reply, or with an error when the agent
  // cannot be reached, closes without a reply, or stays silent for REPLY_TIMEOUT_MS.
  function sendCommand(hostip, command, done, opened) {
    var socket = opened || null;
    var timer = null;
    var finished = false;

    function finish(ok, text) {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      if (socket) {
        socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
        try {
          socket.close();
        } catch (e) {
          // already closed
        }
      }
      done(ok, text);
    }

    if (!socket) {
      try {
        socket = openSocket(hostip);
      } catch (e) {
        finish(false, "ERR cannot open a connection to " + hostip + ": " + e.message);
        return "";
      }
    }
    // The command goes out before anything else is set up, so a socket that is already open
    // (opened on the touch) carries it at once.
    if (socket.readyState === 1) {
      socket.send(command);
    } else {
      socket.onopen = function () {
        socket.send(command);
      };
    }
    timer = setTimeout(function () {
      finish(false, "ERR no reply from the agent within " + REPLY_TIMEOUT_MS / 1000 + " s");
    }, REPLY_TIMEOUT_MS);
    socket.onmessage = function (event) {
      var reply = typeof event.data === "string" ? event.data : "ERR reply is not text";
      finish(reply.indexOf("OK") === 0, reply);
    };
    socket.onerror = function () {
      finish(false, "ERR cannot reach the agent at " + hostip);
    };
    socket.onclose = function () {
      finish(false, "ERR the agent closed the connection without a reply");
    };
    return socket.url;
  }

  function flash(pad, ok) {
    pad.setAttribute("data-last", ok ? "ok" : "err");
    pad.classList.remove("flash-ok", "flash-err");
    void pad.offsetWidth; // restarts the animation when the same pad answers twice quickly
    pad.classList.add(ok ? "flash-ok" : "flash-err");
    clearTimeout(flashTimers.get(pad));
    flashTimers.set(
      pad,
      setTimeout(function () {
        pad.classList.remove("flash-ok", "flash-err");
      }, FLASH_MS)
    );
  }

  function press(pad, address) {
    var entry = entryOf(pad);
    if (!entry) {
      flash(pad, false);
      setStatus("err", "ERR this button has no valid data-macro or data-run number");
      return;
    }
    if (!address.hostOK) {
      flash(pad, false);
      setStatus("missing", "ERR no agent address: open the panel with the tablet link");
      return;
    }
    var pending = Number(pad.getAttribute("data-pending") || 0) + 1;
    pad.setAttribute("data-pending", String(pending));
    var answered = false;
    // Sent first; the button and the status line change after, while the command travels.
    var url = sendCommand(
      address.hostip,
      commandFor(entry, address),
      function (ok, text) {
        answered = true;
        var left = Number(pad.getAttribute("data-pending") || 1) - 1;
        pad.setAttribute("data-pending", String(left));
        if (left <= 0) pad.classList.remove("is-busy");
        flash(pad, ok);
        setStatus(ok ? "ok" : "err", text);
      },
      takeEarly(pad)
    );
    if (answered) return; // the socket could not even be opened
    pad.classList.add("is-busy");
    setStatus("ready", "sending " + entry + "\u2026");
    if (url) describeTarget(url.split(":")[0], address);
  }

  function padOf(event) {
    var el = event.target;
    return el && el.closest ? el.closest("[data-macro], [data-run]") : null;
  }

  function start() {
    statusDot = document.getElementById("status-dot");
    statusTarget = document.getElementById("status-target");
    statusReply = document.getElementById("status-reply");
    hint = document.getElementById("hint");

    var address = readAddress(window.location.search);
    if (address.hostOK) {
      // Until the first tap: the agent hosts TLS panels over https and switches their socket
      // to wss at the same time, so the page's own scheme tells which one it will be.
      var scheme = window.location.protocol === "https:" ? "wss" : "ws";
      describeTarget(scheme, address);
      setStatus("ready");
    } else {
      statusTarget.textContent = address.hostip
        ? "hostip " + JSON.stringify(address.hostip) + " is not host:port"
        : "no agent address (hostip)";
      setStatus("missing", "Open the tablet link the agent shows.");
      if (hint) hint.hidden = false;
    }

    // Delegated, so buttons added or copied later work without any wiring.
    document.addEventListener("click", function (event) {
      var pad = padOf(event);
      if (pad) press(pad, address);
    });
    document.addEventListener("pointerdown", function (event) {
      var pad = padOf(event);
      if (!pad) return;
      pad.classList.add("is-pressed");
      openEarly(pad, address);
    });
    // A touch that turned into a scroll sends nothing.
    document.addEventListener("pointercancel", dropEarly);
    ["pointerup", "pointercancel", "pointerout"].forEach(function (type) {
      document.addEventListener(type, function (event) {
        var pad = padOf(event);
        if (pad) pad.classList.remove("is-pressed");
      });
    });
    // A long press on a touch screen would open the browser's menu instead.
    document.addEventListener("contextmenu", function (event) {
      if (padOf(event)) event.preventDefault();
    });
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
