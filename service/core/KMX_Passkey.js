// Passkeys on the service's pages (served by the service itself, so the
// page's Content-Security-Policy allows it and no inline script).
//
// On the login page (no data-enrol): a check box "Sign in with a passkey"
// beside the actions. With it ticked, the action pressed asks the service for
// a challenge ("passkey-challenge", relative to this file), lets the browser
// sign it with a passkey of this site (user verification required, any
// passkey the authenticator holds for the site), and posts the answer in the
// login form with the action pressed, instead of name and password.
//
// On the enrolment page (data-enrol holds the challenge): a name field and a
// button "Create passkey"; the browser makes the passkey and the answer is
// posted (Action "Save passkey") to data-post.
//
// Without this script (or a browser without passkeys) the pages keep the
// password form as it is.
'use strict';
(() => {
  const script = document.currentScript;
  if (!script || !window.PublicKeyCredential || !navigator.credentials) return;

  const toBase64Url = (buffer) => {
    let text = '';
    for (const byte of new Uint8Array(buffer)) text += String.fromCharCode(byte);
    return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  };
  const fromBase64Url = (text) => {
    const standard = text.replace(/-/g, '+').replace(/_/g, '/');
    return Uint8Array.from(atob(standard), (c) => c.charCodeAt(0));
  };
  const hidden = (form, name, value) => {
    const input = document.createElement('input');
    input.type = 'hidden';
    input.name = name;
    input.value = value;
    form.appendChild(input);
  };
  const say = (where, text) => {
    let note = document.getElementById('PasskeyNote');
    if (!note) {
      note = document.createElement('div');
      note.id = 'PasskeyNote';
      note.className = 'hint';
      where.appendChild(note);
    }
    note.textContent = text;
  };

  const enrol = () => {
    const data = script.dataset;
    const place = document.createElement('p');
    const label = document.createElement('label');
    label.textContent = 'Name of the passkey: ';
    const name = document.createElement('input');
    name.type = 'text';
    name.id = 'PasskeyName';
    name.maxLength = 64;
    name.value = 'passkey';
    label.appendChild(name);
    const button = document.createElement('button');
    button.type = 'button';
    button.id = 'CreatePasskey';
    button.textContent = 'Create passkey';
    place.append(label, ' ', button);
    script.parentNode.insertBefore(place, script);
    const user = decodeURIComponent(data.user);
    button.addEventListener('click', async () => {
      button.disabled = true;
      try {
        const credential = await navigator.credentials.create({
          publicKey: {
            challenge: fromBase64Url(data.enrol),
            rp: { id: decodeURIComponent(data.rp), name: 'Kelvane' },
            user: { id: fromBase64Url(data.handle), name: user, displayName: user },
            pubKeyCredParams: [{ type: 'public-key', alg: -7 }, { type: 'public-key', alg: -8 },
                               { type: 'public-key', alg: -257 }],
            authenticatorSelection: { residentKey: 'required', requireResidentKey: true, userVerification: 'required' },
            attestation: 'none',
            timeout: 120000,
          },
        });
        const form = document.createElement('form');
        form.method = 'post';
        form.action = data.post;
        hidden(form, 'Action', 'Save passkey');
        hidden(form, 'PasskeyName', name.value);
        hidden(form, 'PasskeyClientData', toBase64Url(credential.response.clientDataJSON));
        hidden(form, 'PasskeyAttestation', toBase64Url(credential.response.attestationObject));
        document.body.appendChild(form);
        form.submit();
      } catch (error) {
        button.disabled = false;
        say(place, 'No passkey was made: ' + error.message);
      }
    });
  };

  const login = () => {
    const form = script.closest('form') || document.forms[0];
    if (!form) return;
    const place = document.getElementById('PasskeyPlace') || form;
    const label = document.createElement('label');
    const choice = document.createElement('input');
    choice.type = 'checkbox';
    choice.id = 'UsePasskey';
    label.append(choice, ' Sign in with a passkey');
    place.appendChild(label);
    let signed = false;
    form.addEventListener('submit', async (event) => {
      if (!choice.checked || signed) return;
      event.preventDefault();
      const submitter = event.submitter;
      try {
        const answer = await fetch(new URL('passkey-challenge', script.src), {
          method: 'POST', body: new URLSearchParams(), credentials: 'same-origin', cache: 'no-store' });
        if (!answer.ok) throw new Error('the server gave no challenge (' + answer.status + ')');
        const challenge = await answer.json();
        const credential = await navigator.credentials.get({
          publicKey: { challenge: fromBase64Url(challenge.challenge), rpId: challenge.rpId,
                       userVerification: 'required', timeout: 120000 },
        });
        const response = credential.response;
        hidden(form, 'PasskeyId', toBase64Url(credential.rawId));
        hidden(form, 'PasskeyClientData', toBase64Url(response.clientDataJSON));
        hidden(form, 'PasskeyAuthData', toBase64Url(response.authenticatorData));
        hidden(form, 'PasskeySignature', toBase64Url(response.signature));
        hidden(form, 'PasskeyUserHandle', response.userHandle ? toBase64Url(response.userHandle) : '');
        signed = true;
        form.requestSubmit(submitter);
      } catch (error) {
        say(place, 'No passkey login: ' + error.message);
      }
    });
  };

  if (script.dataset.enrol) enrol();
  else login();
})();
