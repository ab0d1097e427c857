// Stand-in page script: reaches the program once through whichever shell shows
// the page, so the start-up watchdog sees the page alive.
const status = document.getElementById('status');
function show(text) {
  if (status) status.textContent += ' — ' + text;
}
async function callOnce() {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv;
  if (handler) {
    const reply = await handler.postMessage({ op: 'qv_call', payload: { cmd: 'snapshot.get', args: {} } });
    show(reply && reply.ok ? 'connected' : 'answered');
    return;
  }
  const token = new URLSearchParams(location.hash.replace(/^#/, '')).get('token');
  if (token) {
    const res = await fetch('/qv_call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-QV-Token': token },
      body: JSON.stringify({ cmd: 'snapshot.get', args: {} }),
    });
    show(res.ok ? 'connected' : 'HTTP ' + res.status);
  }
}
callOnce().catch((e) => show(String(e)));
