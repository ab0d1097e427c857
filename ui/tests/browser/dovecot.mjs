// A real Dovecot IMAP server on 127.0.0.1 for the mail steps: one passwd-file
// user, a Maildir seeded before the start, TLS with the harness's test CA (the
// program trusts it through SSL_CERT_FILE). As root the mail processes run as
// nobody, since Dovecot refuses mail access as root. `startDovecot` answers
// { skip } with the reason when Dovecot cannot start, so its steps skip.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const DOVECOT_USER = 'qvtest@example.com';
// The core drops white space from an app password (providers show them in
// groups of four), so the fixture's password has none.
export const DOVECOT_PASSWORD = 'imappass1qvtest';
const DOVECOT = '/usr/sbin/dovecot';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function portOpen(port) {
  return new Promise((resolve) => {
    const c = net.connect({ host: '127.0.0.1', port }, () => {
      c.destroy();
      resolve(true);
    });
    c.once('error', () => resolve(false));
  });
}

function uidOf(name) {
  try {
    return Number(execFileSync('id', ['-u', name], { stdio: 'pipe' }).toString().trim());
  } catch {
    return null;
  }
}

function userExists(name) {
  return uidOf(name) !== null;
}

/** One raw message with CRLF line ends. */
export function rawMail({ from, to = DOVECOT_USER, subject, date, body = 'Hello.', headers = [], attachment = null }) {
  const head = [`From: ${from}`, `To: ${to}`, `Subject: ${subject}`, `Date: ${date.toUTCString().replace('GMT', '+0000')}`,
    `Message-ID: <${Math.random().toString(36).slice(2)}@qv.test>`, 'MIME-Version: 1.0', ...headers];
  if (!attachment) return [...head, 'Content-Type: text/plain; charset=utf-8', '', body, ''].join('\r\n');
  const b = 'qv-boundary-1';
  return [...head, `Content-Type: multipart/mixed; boundary="${b}"`, '', `--${b}`, 'Content-Type: text/plain; charset=utf-8', '', body,
    `--${b}`, `Content-Type: ${attachment.type}; name="${attachment.name}"`, 'Content-Transfer-Encoding: base64',
    `Content-Disposition: attachment; filename="${attachment.name}"`, '', attachment.data.toString('base64').replace(/(.{76})/g, '$1\r\n'),
    `--${b}--`, ''].join('\r\n');
}

/** A one-page PDF holding a line of text. */
function tinyPdf(text) {
  const stream = `BT /F1 18 Tf 72 720 Td (${text}) Tj ET`;
  const objs = ['<< /Type /Catalog /Pages 2 0 R >>', '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`, '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objs.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')}`;
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

/** The mails the steps look for, dated within the last days, plus `bulk` generated ones. */
export function fixtureMails(now = new Date(), bulk = 0) {
  const ago = (h) => new Date(now.getTime() - h * 3_600_000);
  const mails = [
    { key: 'vip', from: 'Boss <boss@example.com>', subject: 'Quarter plan', date: ago(2), body: 'Please review the plan today.' },
    { key: 'pdf', from: 'Sales <sales@example.com>', subject: 'Quote attached', date: ago(3), body: 'The quote is attached.',
      attachment: { name: 'quote.pdf', type: 'application/pdf', data: tinyPdf('Quote total 1200') } },
    { key: 'code', from: 'Service <no-reply@example.com>', subject: 'Your verification code is 482913', date: ago(4),
      body: 'Your verification code is 482913. It expires in 10 minutes.' },
    { key: 'fwd', from: 'Friend <friend@example.com>', subject: 'Fwd: dinner', date: ago(5), body: 'Forwarded note.',
      headers: ['X-Forwarded-To: ' + DOVECOT_USER, 'X-Forwarded-For: other@example.com ' + DOVECOT_USER] },
    { key: 'markup', from: 'Odd <odd@example.com>', subject: '<img src=x onerror=alert(1)>', date: ago(6), body: 'Markup in the subject.' },
  ];
  for (let i = 0; i < bulk; i += 1) {
    mails.push({ key: `bulk${i}`, from: `Sender ${i} <s${i}@example.com>`, subject: `Generated mail ${i}`, date: ago(7 + (i % 200) / 10),
      body: `Generated body ${i}.` });
  }
  return mails;
}

/**
 * Starts Dovecot with `mails` seeded. `tls` holds the PEM paths {cert, key} of a
 * certificate for 127.0.0.1 signed by the CA the program trusts.
 */
export async function startDovecot({ tls, mails }) {
  if (!fs.existsSync(DOVECOT)) return { skip: 'dovecot is not installed' };
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-dovecot-'));
  // Dovecot's own users read the password file and the configuration here.
  fs.chmodSync(dir, 0o755);
  const home = path.join(dir, 'home');
  const maildir = path.join(home, DOVECOT_USER, 'Maildir');
  for (const sub of ['cur', 'new', 'tmp']) fs.mkdirSync(path.join(maildir, sub), { recursive: true });
  mails.forEach((m, i) => {
    const file = path.join(maildir, 'cur', `${1700000000 + i}.M${i}P1.qvtest:2,`);
    fs.writeFileSync(file, rawMail(m));
    const secs = m.date.getTime() / 1000;
    fs.utimesSync(file, secs, secs);
  });
  for (const sub of ['run', 'state']) fs.mkdirSync(path.join(dir, sub));
  let mailUid = process.getuid();
  let mailGid = process.getgid();
  let loginUser = os.userInfo().username;
  let internalUser = loginUser;
  if (process.geteuid() === 0) {
    const nobody = uidOf('nobody');
    if (nobody === null) {
      fs.rmSync(dir, { recursive: true, force: true });
      return { skip: 'no user nobody for the mail processes' };
    }
    mailUid = nobody;
    mailGid = Number(execFileSync('id', ['-g', 'nobody']).toString().trim());
    loginUser = userExists('dovenull') ? 'dovenull' : 'nobody';
    internalUser = userExists('dovecot') ? 'dovecot' : 'nobody';
    execFileSync('chown', ['-R', `${mailUid}:${mailGid}`, home]);
  }
  fs.writeFileSync(path.join(dir, 'passwd'), `${DOVECOT_USER}:{PLAIN}${DOVECOT_PASSWORD}::::::\n`);
  const port = await freePort();
  const conf = [
    `base_dir = ${dir}/run`, `state_dir = ${dir}/state`, `log_path = ${dir}/dovecot.log`,
    'protocols = imap', 'listen = 127.0.0.1', 'ssl = required', `ssl_cert = <${tls.cert}`, `ssl_key = <${tls.key}`,
    'auth_mechanisms = plain', `default_login_user = ${loginUser}`, `default_internal_user = ${internalUser}`,
    'first_valid_uid = 1', 'first_valid_gid = 1',
    'passdb {', '  driver = passwd-file', `  args = scheme=PLAIN ${dir}/passwd`, '}',
    'userdb {', '  driver = static', `  args = uid=${mailUid} gid=${mailGid} home=${home}/%u`, '}',
    'mail_location = maildir:~/Maildir',
    'service imap-login {', '  inet_listener imap {', '    port = 0', '  }', '  inet_listener imaps {', `    port = ${port}`, '    ssl = yes', '  }', '}',
  ].join('\n');
  const confPath = path.join(dir, 'dovecot.conf');
  fs.writeFileSync(confPath, `${conf}\n`);
  const out = fs.openSync(path.join(dir, 'dovecot.out'), 'w');
  const child = spawn(DOVECOT, ['-F', '-c', confPath], { stdio: ['ignore', out, out] });
  let ended = false;
  child.once('exit', () => {
    ended = true;
  });
  const log = () => ['dovecot.out', 'dovecot.log'].map((f) => {
    try {
      return fs.readFileSync(path.join(dir, f), 'utf8');
    } catch {
      return '';
    }
  }).join('');
  for (let i = 0; i < 200 && !ended; i += 1) {
    if (await portOpen(port)) {
      return {
        port, user: DOVECOT_USER, password: DOVECOT_PASSWORD, dir,
        /** Flags and names of every message, for checking that nothing was changed. */
        state: () => {
          const fetched = execFileSync('doveadm', ['-c', confPath, 'fetch', '-u', DOVECOT_USER, 'uid flags guid', 'mailbox', 'INBOX', 'all'],
            { stdio: 'pipe' }).toString().replaceAll('\\Recent', '');
          const names = ['cur', 'new', 'tmp'].flatMap((s) => fs.readdirSync(path.join(maildir, s)).sort().map((n) => `${s}/${n}`));
          return `${fetched}\n${names.join('\n')}`;
        },
        stop: () => new Promise((resolve) => {
          const done = () => {
            fs.rmSync(dir, { recursive: true, force: true });
            resolve();
          };
          if (ended) return done();
          child.once('exit', done);
          child.kill('SIGTERM');
          setTimeout(() => {
            if (!ended) child.kill('SIGKILL');
          }, 5_000).unref();
        }),
      };
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  if (!ended) child.kill('SIGKILL');
  const why = log().slice(-400);
  fs.rmSync(dir, { recursive: true, force: true });
  return { skip: `dovecot did not start: ${why}` };
}
