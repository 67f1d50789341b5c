// Follows the server after a confirmed reboot or shutdown, on the
// confirmation page that loads this file (served by the service itself, so
// the page's Content-Security-Policy allows it and no inline script). The
// script element tells what was confirmed and which process confirmed it
// (data-action, data-instance, data-booted); the status beside the login page
// ("status", relative to this file) is asked every 2 s. The page shows:
//   Going down ...                 the same process still answers
//   Down since 15:42:07 (0:35)     no answer (a reboot)
//   Powered off at 15:42:09        no answer (a shutdown)
//   Back online at ...             another process answers: a new boot or a
//                                  new start of the service
//   No answer for 15 minutes: ...  and it asks no more (after a shutdown
//                                  it only stops asking); likewise when the
//                                  same process still answers after 15 minutes.
// A status the browser cannot fetch (no connection, a certificate it does
// not trust, a time-out) counts as no answer. Times are the browser's own, in
// its local time; the service's start is put on the browser's clock through
// the server time the status gives.
'use strict';
(() => {
  const PollInterval = 2000;
  // A server that is going down may take a connection and never answer.
  const AnswerTimeOut = 4000;
  const GiveUpAfter = 15 * 60 * 1000;

  const script = document.currentScript;
  if (!script || typeof fetch !== 'function' || typeof AbortController !== 'function') return;
  const statusAddress = new URL('status', script.src).href;
  const shutdown = script.dataset.action === 'shutdown';
  const confirmedBy = { instance: script.dataset.instance || '', booted: script.dataset.booted || '' };

  // Where the state goes: the template's cell for it, else a paragraph of
  // its own. Rows marked "follow" are hidden until a script fills them.
  let target = document.getElementById('ServerState');
  if (!target) {
    target = document.createElement('p');
    target.id = 'ServerState';
    document.body.appendChild(target);
  }
  for (const row of document.querySelectorAll('.follow[hidden]')) row.hidden = false;

  const pad = (n) => String(n).padStart(2, '0');
  // 15:42:07
  const clock = (ms) => {
    const d = new Date(ms);
    return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  };
  // 0:35, 12:03, 1:02:05
  const elapsed = (ms) => {
    const s = Math.max(0, Math.floor(ms / 1000));
    const h = Math.floor(s / 3600);
    const m = Math.floor(s / 60) % 60;
    return h > 0 ? `${h}:${pad(m)}:${pad(s % 60)}` : `${m}:${pad(s % 60)}`;
  };
  // 45 s, 1 min 3 s, 1 h 2 min; a number and its unit stay on one line.
  const duration = (ms) => {
    const s = Math.max(0, Math.round(ms / 1000));
    const nb = '\u00a0';
    if (s < 60) return `${s}${nb}s`;
    if (s < 3600) return `${Math.floor(s / 60)}${nb}min ${s % 60}${nb}s`;
    return `${Math.floor(s / 3600)}${nb}h ${Math.floor(s / 60) % 60}${nb}min`;
  };

  const loadedAt = Date.now();
  let lastAnswer = loadedAt;
  let downSince = null;
  let finished = false;
  let ticker = null;

  const show = (text) => { target.textContent = text; };
  const render = () => {
    if (downSince === null) show('Going down ...');
    else if (shutdown) show(`Powered off at ${clock(downSince)}`);
    else show(`Down since ${clock(downSince)} (${elapsed(Date.now() - downSince)})`);
  };
  const finish = (text) => {
    finished = true;
    clearInterval(ticker);
    if (text) show(text);
  };

  const isStatus = (s) => s !== null && typeof s === 'object' && s.service === 'running' &&
    typeof s.instance === 'string' && Number.isFinite(s.started) && Number.isFinite(s.now);

  // An answer of another process: the server is back. A 404 is one too: the
  // service answers, but no longer beside this login path (it was changed).
  const backOnline = (at, status) => {
    const downFrom = downSince !== null ? downSince : lastAnswer;
    let text = `Back online at ${clock(at)} - the server was down for ${duration(at - downFrom)}`;
    if (status) text += `; the service started at ${clock(status.started + (at - status.now))}`;
    finish(text);
  };

  const judge = (answer, sent, received) => {
    if (answer === null) {
      if (downSince === null) downSince = sent;
      if (received - lastAnswer >= GiveUpAfter) {
        // A server that was shut down is expected to stay silent.
        finish(shutdown ? null : 'No answer for 15 minutes: the server may need a hand');
        return;
      }
    } else if (answer === 'other') {
      backOnline(received, null);
      return;
    } else if (answer.instance !== confirmedBy.instance ||
               (answer.booted === null ? '' : String(answer.booted)) !== confirmedBy.booted) {
      backOnline(received, answer);
      return;
    } else {
      // The process that confirmed still answers (or again, after a break
      // in the network).
      downSince = null;
      lastAnswer = received;
      if (received - loadedAt >= GiveUpAfter) {
        finish('Still up after 15 minutes: the server did not go down');
        return;
      }
    }
    render();
  };

  const poll = async () => {
    const sent = Date.now();
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), AnswerTimeOut);
    let answer = null;
    try {
      const response = await fetch(statusAddress,
        { cache: 'no-store', credentials: 'same-origin', redirect: 'error', signal: abort.signal });
      if (response.ok) {
        const status = await response.json();
        if (isStatus(status)) answer = status;
      } else if (response.status === 404) {
        answer = 'other';
      }
    } catch {
      // No connection, a refused certificate or the time-out: no answer.
    } finally {
      clearTimeout(timer);
    }
    judge(answer, sent, Date.now());
    if (!finished) setTimeout(poll, Math.max(0, sent + PollInterval - Date.now()));
  };

  render();
  // The time down counts on between polls.
  ticker = setInterval(() => { if (!finished && downSince !== null && !shutdown) render(); }, 1000);
  poll();
})();
