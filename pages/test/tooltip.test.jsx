import { fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import TooltipView from '../src/TooltipView.jsx';
import { installFakeBridge, settle } from './fakeBridge.js';

let bridge;
let tipHeight;
const descriptor = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'offsetHeight');

beforeEach(() => {
  bridge = installFakeBridge('tooltip');
  tipHeight = 57;
  // jsdom does no layout: give the tip a height to measure.
  Object.defineProperty(HTMLElement.prototype, 'offsetHeight', {
    configurable: true,
    get() {
      return this.classList.contains('tip') ? tipHeight : 0;
    },
  });
});

afterEach(() => {
  Object.defineProperty(HTMLElement.prototype, 'offsetHeight', descriptor);
});

async function mount() {
  const view = render(<TooltipView />);
  await settle();
  return view;
}

const hides = () => bridge.callsOf('hide_tooltip').length;
const tip = () => document.querySelector('.tip');

describe('tooltip', () => {
  it('renders nothing before the first event and subscribes to nim-tooltip only', async () => {
    const { container } = await mount();
    expect(container.innerHTML).toBe('');
    expect(bridge.callsOf('event.listen')).toEqual([{ event: 'nim-tooltip' }]);
  });

  it.each([
    ['empty', '', 3000],
    ['20 units', 'x'.repeat(20), 3700],
    ['257 units', 'a'.repeat(257), 11995],
    ['258 units', 'a'.repeat(258), 12000],
    ['5000 units', 'a'.repeat(5000), 12000],
    ['one emoji (two units)', '😀', 3070],
  ])('hides a %s text after %i ms', async (_, text, delay) => {
    await mount();
    bridge.emit('nim-tooltip', { lang: 'Español', text });
    await settle(delay - 1);
    expect(hides()).toBe(0);
    await settle(1);
    expect(hides()).toBe(1);
  });

  it('asks for the measured height plus 4 on every payload, the same one again included', async () => {
    await mount();
    bridge.emit('nim-tooltip', { lang: 'Español', text: 'Hola' });
    tipHeight = 120;
    bridge.emit('nim-tooltip', { lang: 'Español', text: 'Hola' });
    expect(bridge.callsOf('resize_tooltip')).toEqual([{ height: 61 }, { height: 124 }]);
  });

  it('shows the language caption, or "Error" with tip-error for exactly "error"', async () => {
    await mount();
    bridge.emit('nim-tooltip', { lang: 'Español', text: 'Hola' });
    const first = tip();
    expect(first.className).toBe('tip');
    expect(first.querySelector('.tip-lang').textContent).toBe('Español');
    expect(first.querySelector('.tip-text').textContent).toBe('Hola');
    bridge.emit('nim-tooltip', { lang: 'error', text: 'Error de red: timeout' });
    expect(tip()).toBe(first);
    expect(tip().className).toBe('tip tip-error');
    expect(tip().querySelector('.tip-lang').textContent).toBe('Error');
    bridge.emit('nim-tooltip', { lang: 'ERROR', text: 'x' });
    expect(tip().className).toBe('tip');
    expect(tip().querySelector('.tip-lang').textContent).toBe('ERROR');
  });

  it('hides at once on a click; the timer still fires, and a new payload gets its full delay', async () => {
    await mount();
    bridge.emit('nim-tooltip', { lang: 'Español', text: '' });
    fireEvent.click(tip().querySelector('.tip-text'));
    expect(hides()).toBe(1);
    await settle(3000);
    expect(hides()).toBe(2);
    bridge.emit('nim-tooltip', { lang: 'Español', text: '' });
    await settle(2000);
    bridge.emit('nim-tooltip', { lang: 'Español', text: '' });
    await settle(2999);
    expect(hides()).toBe(2);
    await settle(1);
    expect(hides()).toBe(3);
    expect(tip()).not.toBeNull();
  });

  it('shows markup and line breaks in a payload as text', async () => {
    await mount();
    const text = '<b>uno</b>\n  <script>alert(1)</script>';
    bridge.emit('nim-tooltip', { lang: '<i>Español</i>', text });
    expect(tip().querySelector('.tip-text').textContent).toBe(text);
    expect(tip().querySelector('.tip-lang').textContent).toBe('<i>Español</i>');
    expect(tip().querySelectorAll('b, i, script')).toHaveLength(0);
  });

  it('ends its subscription and its timer when it goes away', async () => {
    const { unmount } = await mount();
    bridge.emit('nim-tooltip', { lang: 'Español', text: 'Hola' });
    unmount();
    await settle(12000);
    expect(hides()).toBe(0);
    expect(bridge.listeners('nim-tooltip')).toBe(0);
    expect(bridge.callsOf('event.unlisten')).toEqual([{ event: 'nim-tooltip', id: 1 }]);
  });
});
