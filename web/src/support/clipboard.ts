// Writes text to the web view's clipboard; true when it got there.
//
// The text may still be on its way (the copy button first fetches the core's
// log). Web views allow a clipboard write only while the user's click is
// current, and a write that waits for a native answer first comes too late;
// so the write starts at once with the text as a promise, as the
// asynchronous clipboard allows, and plain text writes are the fall-back.
export async function writeClipboard(text: string | Promise<string>): Promise<boolean> {
  const pending = Promise.resolve(text);
  const clip = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
  if (clip?.write && typeof ClipboardItem !== 'undefined') {
    try {
      const blob = pending.then((t) => new Blob([t], { type: 'text/plain' }));
      await clip.write([new ClipboardItem({ 'text/plain': blob })]);
      return true;
    } catch {
      // fall through to the plain text write
    }
  }
  const value = await pending;
  try {
    if (clip?.writeText) {
      await clip.writeText(value);
      return true;
    }
  } catch {
    // fall through to the copy command
  }
  try {
    const field = document.createElement('textarea');
    field.value = value;
    field.setAttribute('readonly', '');
    field.style.cssText = 'position:fixed;left:-9999px;top:0;opacity:0';
    document.body.appendChild(field);
    field.select();
    const ok = document.execCommand('copy');
    field.remove();
    return ok;
  } catch {
    return false;
  }
}
