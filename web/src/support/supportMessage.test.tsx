// @vitest-environment jsdom
// The support dialog's sending: each outcome as the dialog shows it, in both
// languages, what is sent, and when the typed text stays.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { resetCommandState } from '../api/commands';
import { mergeClientConfig, resetClientConfig } from '../config/clientConfig';
import { applyLang, loadTranslationState } from '../i18n';
import { useSession } from '../session/store';
import { installBridge, type Handler } from '../test/fakeBridge';
import { SupportDialog } from './SupportDialog';
import { supportMessage } from './supportMessage';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const API = 'https://api.test.example';
const UNREACHABLE =
  '无法连接登录服务器, 请检查网络. 若家里网络无法访问 zorvshield.example, 试切换 4G / 手机热点 / 关掉杀软或代理';
const cmdError = (message: string, status: number | null = null, code: string | null = null) => ({
  code,
  device_limit: null,
  message,
  status,
});
// the operator's addresses as the client configuration gives them
const OPERATOR = {
  support_email: 'support@zorvshield.example',
  telegram_url: 'https://t.zorvshield.example/zorvshield_support',
  community_url: 'https://community.zorvshield.example',
};

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  localStorage.clear();
  loadTranslationState();
  resetClientConfig();
  mergeClientConfig(OPERATOR);
  resetCommandState();
  installBridge({ cmd_secret_set: () => null });
  useSession.getState().setSession('at-1', 'rt-1', { id: 1, uuid: 'u-1' });
  useSession.setState({ apiBase: API });
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
});
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
});

const settle = () =>
  act(async () => {
    for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
  });
const field = () => host.querySelector('textarea')!;
const button = (text: string) => [...host.querySelectorAll('button')].find((b) => b.textContent === text);
const status = () => host.querySelector<HTMLElement>('[data-testid="support-status"]');

// Types as a user does: the field's own value setter, then the input event React listens to.
async function type(text: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(field(), text);
    field().dispatchEvent(new Event('input', { bubbles: true }));
  });
}

async function open(handlers: Record<string, Handler>) {
  const bridge = installBridge({ cmd_secret_set: () => null, ...handlers });
  await act(async () => root.render(<SupportDialog close={() => {}} />));
  return bridge;
}

const SEND_CASES: { name: string; answer: Handler; status: string; text: { zh: string; en: string }; kept: boolean }[] =
  [
    {
      name: 'a reply, escalated, shown as text',
      answer: () => ({ case_id: 4, reply: '  <b>收到</b>\n我们会跟进  ', escalated: true }),
      status: 'replied',
      text: {
        zh: '<b>收到</b>\n我们会跟进已转给人工客服，会通过邮件回复你',
        en: '<b>收到</b>\n我们会跟进Passed on to a human agent, who will reply by email',
      },
      kept: false,
    },
    {
      name: 'an empty reply',
      answer: () => null,
      status: 'replied',
      text: { zh: '已收到，我们会尽快处理。', en: "Received, we'll look into it soon." },
      kept: false,
    },
    {
      name: 'throttled',
      answer: () => {
        throw cmdError('请求太频繁，请稍后再试', 429, 'rate_limited');
      },
      status: 'throttled',
      text: { zh: '发送太频繁，请稍后再试', en: 'Sending too often, please try again later' },
      kept: true,
    },
    {
      name: 'server unreachable',
      answer: () => {
        throw cmdError(UNREACHABLE);
      },
      status: 'failed',
      text: {
        zh: '发送失败：连不上服务器。可以直接联系人工客服：Telegram 客服 @zorvshield_support邮箱：support@zorvshield.example',
        en: "Could not send: the server can't be reached. You can contact support directly:Telegram support @zorvshield_supportEmail: support@zorvshield.example",
      },
      kept: true,
    },
    {
      name: 'another failure',
      answer: () => {
        throw cmdError('support: empty text');
      },
      status: 'failed',
      text: {
        zh: '发送失败，请稍后再试。也可以直接联系人工客服：Telegram 客服 @zorvshield_support邮箱：support@zorvshield.example',
        en: 'Could not send, please try again later. You can also contact support directly:Telegram support @zorvshield_supportEmail: support@zorvshield.example',
      },
      kept: true,
    },
  ];

for (const lang of ['zh', 'en'] as const) {
  describe(`sending (${lang})`, () => {
    it.each(SEND_CASES.map((c) => [c.name, c] as const))('%s', async (_name, c) => {
      applyLang(lang);
      const bridge = await open({ cmd_support_message: c.answer });
      await type('   连上了但 ChatGPT 打不开  ');
      expect(host.querySelector('[data-testid="count"]')!.textContent).toBe('21/2000');
      await act(async () => button(lang === 'zh' ? '发送' : 'Send')!.click());
      await settle();
      expect(status()!.dataset.status).toBe(c.status);
      expect(status()!.textContent).toBe(c.text[lang]);
      expect(status()!.querySelector('b')).toBeNull();
      expect(bridge.named('cmd_support_message').map((x) => x.args)).toEqual([
        { apiBase: API, accessToken: 'at-1', text: '连上了但 ChatGPT 打不开', diagnose: null },
      ]);
      expect(field().value).toBe(c.kept ? '   连上了但 ChatGPT 打不开  ' : '');
    });
  });
}

describe('while sending', () => {
  it('the button and the field are disabled and one send goes out however often it is pressed', async () => {
    let release!: (v: unknown) => void;
    const bridge = await open({ cmd_support_message: () => new Promise((r) => (release = r)) });
    await type('hello');
    await act(async () => button('发送')!.click());
    const busy = button('发送中…')!;
    expect(busy.disabled).toBe(true);
    expect(field().disabled).toBe(true);
    // a press that gets past the disabled button (Ctrl+Enter, a forced click) sends nothing more
    await act(async () => {
      busy.disabled = false;
      busy.click();
      field().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }));
    });
    expect(bridge.named('cmd_support_message')).toHaveLength(1);
    await act(async () => release({ reply: 'ok', escalated: false }));
    await settle();
    expect(status()!.dataset.status).toBe('replied');
  });

  it('a 401 renews the session once and sends again with the new token', async () => {
    const bridge = await open({
      cmd_refresh: () => ({ access_token: 'at-2', refresh_token: 'rt-2', expires_in: 3600 }),
      cmd_support_message: (a) => {
        if (a.accessToken === 'at-1') throw cmdError('登录已过期', 401, 'token_expired');
        return { reply: '好的', escalated: false };
      },
    });
    await type('hi');
    await act(async () => button('发送')!.click());
    await settle();
    expect(status()!.dataset.status).toBe('replied');
    expect(bridge.named('cmd_support_message').map((x) => x.args.accessToken)).toEqual(['at-1', 'at-2']);
    expect(bridge.named('cmd_refresh').map((x) => x.args)).toEqual([{ apiBase: API, refreshToken: 'rt-1' }]);
  });

  it('a reply that comes after the dialog was closed changes nothing, and the next showing starts afresh', async () => {
    let release!: (v: unknown) => void;
    installBridge({ cmd_support_message: () => new Promise((r) => (release = r)) });
    const m = supportMessage();
    m.open();
    m.type('hello');
    const sent = m.send();
    expect(m.get().status).toEqual({ kind: 'sending' });
    m.close();
    m.open();
    release({ reply: 'late', escalated: false });
    await sent;
    expect(m.get()).toEqual({ text: '', status: { kind: 'idle' }, joining: false });
    // the send of the earlier showing no longer holds this one back
    installBridge({ cmd_support_message: () => ({ reply: 'now', escalated: false }) });
    m.type('again');
    await m.send();
    expect(m.get().status).toEqual({ kind: 'replied', reply: { case_id: null, reply: 'now', escalated: false } });
  });
});
