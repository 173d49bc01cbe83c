// The control page, live: presses through the JSON API, the state from the event stream. Without
// this script the page's forms do the same by POST and redirect. The texts are those Page.cpp
// renders on the server; a change of one goes there too.
(() => {
  'use strict';
  const meta = document.querySelector('meta[name="form-token"]');
  if (!meta || !window.fetch || !window.EventSource) return;
  const token = meta.content;
  const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  // Sockets with a press or cancel of this page under way: a second tap waits for its answer, so
  // that a double tap is one press.
  const busy = {};
  let readable = true;
  // The event stream is up: the page shows what it last sent.
  let live = false;
  let source = null;

  const pad = (n) => String(n).padStart(2, '0');
  const clock = (ms) => {
    const d = new Date(ms);
    const hm = pad(d.getHours()) + ':' + pad(d.getMinutes());
    return d.toDateString() === new Date().toDateString() ? hm : d.getDate() + ' ' + months[d.getMonth()] + ' ' + hm;
  };
  const caption = (socket, action) => socket.toUpperCase() + (action === 'on' ? ' On' : ' Off');
  const section = (socket) => document.getElementById('socket-' + socket);

  function setText(el, text) {
    if (el && el.textContent !== text) el.textContent = text;
  }

  function show(socket, text, kind) {
    const el = section(socket).querySelector('.outcome');
    el.className = 'outcome' + (kind ? ' ' + kind : '');
    setText(el, text);
  }

  function sinceText(s) {
    if (!readable) return 'the record of presses cannot be read';
    if (s.since == null) return 'no press since the machine started';
    return 'since ' + clock(s.since) + (s.by ? ', by ' + s.by : '');
  }

  function lastText(s) {
    const l = s.last;
    if (!readable || !l || (l.result !== 'failed' && l.result !== 'cut short')) return '';
    return 'Last press, ' + caption(s.socket, l.action) + (l.when != null ? ' at ' + clock(l.when) : '') +
      (l.by ? ' by ' + l.by : '') +
      (l.result === 'failed' ? ': failed, nothing was pressed.' : ': cut short, the state is unknown.');
  }

  function timerText(s) {
    if (s.until == null) return '';
    return s.overdue ? 'overdue: the Off due at ' + clock(s.until) + ' waits for the board' : 'on until ' + clock(s.until);
  }

  function renderSocket(s) {
    const sec = section(s.socket);
    if (!sec) return;
    const word = readable ? s.state : 'unknown';
    const state = sec.querySelector('.state');
    state.className = 'state ' + word;
    setText(state, word);
    setText(sec.querySelector('.since'), sinceText(s));
    const last = sec.querySelector('.last');
    const lt = lastText(s);
    setText(last, lt);
    last.hidden = !lt;
    const box = sec.querySelector('.timerbox');
    const timer = box.querySelector('.timer');
    const tt = timerText(s);
    timer.className = 'timer' + (s.overdue ? ' overdue' : '');
    setText(timer, tt);
    if (!tt && box.contains(document.activeElement)) sec.querySelector('.presses button').focus();
    box.hidden = !tt;
    // A press by the service that is not this page's (another page's, a timer's) shows as in
    // progress until the stream says it ended, and then how.
    if (busy[s.socket]) return;
    if (s.pressing) {
      show(s.socket, 'Pressing ' + caption(s.socket, s.pressing.action) + '\u2026', 'busy');
    } else if (sec.querySelector('.outcome').classList.contains('busy')) {
      const l = s.last;
      if (!l) show(s.socket, '', '');
      else if (l.result === 'done') show(s.socket, caption(s.socket, l.action) + ': done.', 'good');
      else show(s.socket, lastText(s), 'bad');
    }
  }

  function render(st) {
    readable = st.recordReadable !== false;
    const b = st.board || {};
    const board = document.getElementById('board');
    board.className = 'board ' + (b.reachable ? 'good' : 'bad');
    setText(board, 'The board' + (b.uid ? ' ' + b.uid : '') +
      (b.reachable ? ' can be reached.' : ' cannot be reached' + (b.problem ? ': ' + b.problem : '.')));
    for (const s of st.sockets || []) renderSocket(s);
  }

  function setBusy(socket, on) {
    busy[socket] = on;
    for (const button of section(socket).querySelectorAll('button')) {
      if (on) button.setAttribute('aria-disabled', 'true');
      else button.removeAttribute('aria-disabled');
    }
  }

  async function send(socket, path, body, label) {
    setBusy(socket, true);
    show(socket, body ? 'Pressing ' + label + '\u2026' : label + '\u2026', 'busy');
    let text;
    let kind = 'bad';
    try {
      const headers = { 'X-Form-Token': token, 'Accept': 'application/json' };
      const init = { method: 'POST', credentials: 'same-origin', headers };
      if (body) {
        headers['Content-Type'] = 'application/json';
        init.body = JSON.stringify(body);
      }
      const answer = await fetch(path, init);
      let json = {};
      try { json = await answer.json(); } catch (e) { /* no JSON: the status says enough */ }
      if (answer.status === 401) {
        location.assign('/signin');
        return;
      }
      if (answer.ok) {
        text = label + ': done.';
        kind = 'good';
        if (json.socket && !live) renderSocketAfter(json.socket);
      } else {
        text = label + ': ' + (json.message || 'the service answered ' + answer.status + '.');
      }
    } catch (e) {
      text = label + ': no answer from the service; see the socket\u2019s state.';
    } finally {
      setBusy(socket, false);
    }
    show(socket, text, kind);
  }

  // A press's answer carries the socket as it was when the press ended. The stream, when it is up,
  // may already have sent a later change, so the answer is shown only while the stream is down.
  function renderSocketAfter(s) {
    const was = busy[s.socket];
    busy[s.socket] = true;
    renderSocket(s);
    busy[s.socket] = was;
  }

  document.addEventListener('submit', (event) => {
    const form = event.target;
    const action = form.getAttribute('action');
    if (action !== '/press' && action !== '/cancel') return;
    // A browser that does not say which button sent the form (event.submitter) leaves the
    // duration buttons' form to itself: sent without its `for`, it would switch on for good.
    const submitter = event.submitter;
    if (form.classList.contains('durations') && !(submitter && submitter.name === 'for')) return;
    event.preventDefault();
    const socket = form.elements.socket.value;
    if (busy[socket]) return;
    const path = '/api/v1/sockets/' + socket;
    if (action === '/cancel') {
      send(socket, path + '/cancel', null, 'Cancel the timer of ' + socket.toUpperCase());
      return;
    }
    const state = form.elements.state.value;
    const body = { state };
    let label = caption(socket, state);
    if (submitter && submitter.name === 'for') {
      body.for = Number(submitter.value);
      label += ' for ' + submitter.textContent;
    } else if (form.elements.minutes) {
      const minutes = Number(form.elements.minutes.value);
      body.for = minutes * 60;
      label += ' for ' + minutes + ' min';
    }
    send(socket, path, body, label);
  });

  const stream = document.getElementById('stream');
  function lost() {
    live = false;
    stream.className = 'stream bad';
    setText(stream, 'Live updates lost; reconnecting\u2026');
  }

  function connect() {
    source = new EventSource('/events');
    source.addEventListener('state', (event) => {
      let st;
      try { st = JSON.parse(event.data); } catch (e) { return; }
      live = true;
      stream.className = 'stream good';
      setText(stream, 'Live.');
      render(st);
    });
    source.onerror = () => {
      lost();
      // EventSource tries again by itself unless the answer was no event stream at all (a 401
      // after a restart forgot the session, a 503): then this page tries, and goes to sign in
      // when that is what is missing.
      if (source.readyState === EventSource.CLOSED) {
        source.close();
        setTimeout(retry, 3000);
      }
    };
  }

  async function retry() {
    try {
      const answer = await fetch('/api/v1/state', { credentials: 'same-origin', headers: { 'Accept': 'application/json' } });
      if (answer.status === 401) {
        location.assign('/signin');
        return;
      }
    } catch (e) { /* the service is away: the stream says so again */ }
    connect();
  }

  connect();
})();
