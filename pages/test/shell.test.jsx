import { act } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { installPageGuards } from '../src/guards.js';
import { startPage } from '../src/start.jsx';
import { trackWindowVisibility } from '../src/visibility.js';
import { installFakeBridge, settle } from './fakeBridge.js';

describe('view chosen by the window label', () => {
  let root;
  afterEach(() => {
    act(() => root.unmount());
    document.body.innerHTML = '';
  });

  it.each([
    ['tooltip', 'tooltip'],
    ['main', 'main'],
    ['Tooltip', 'main'],
    ['tooltip ', 'main'],
    ['', 'main'],
  ])('label %j mounts the %s view', async (label, view) => {
    const bridge = installFakeBridge(label);
    bridge.on('get_settings', () => ({ api_key: 'k', target_lang: 'Inglés', read_lang: 'Español', tone: 'casual', hotkey_write: 'ctrl+alt+t', hotkey_read: 'ctrl+alt+s', enabled: true }));
    document.body.innerHTML = '<div id="root"></div>';
    act(() => {
      root = startPage();
    });
    await settle();
    const listened = bridge.callsOf('event.listen').map((a) => a.event);
    if (view === 'tooltip') {
      expect(listened).toContain('nim-tooltip');
      expect(listened).not.toContain('nim-status');
      expect(bridge.callsOf('get_settings')).toHaveLength(0);
      expect(document.getElementById('root').innerHTML).toBe('');
    } else {
      expect(listened).toContain('nim-status');
      expect(listened).not.toContain('nim-tooltip');
      expect(document.querySelector('.popover')).not.toBeNull();
    }
  });
});

describe('without the native bridge', () => {
  it('starts the main view, which stays empty, and nothing throws', async () => {
    delete window.__nimbrel;
    document.body.innerHTML = '<div id="root"></div>';
    let root;
    act(() => {
      root = startPage();
    });
    await settle(1_800_000);
    expect(document.getElementById('root').innerHTML).toBe('');
    act(() => root.unmount());
    expect(Object.keys(window).filter((k) => k.includes('nimbrel'))).toEqual([]);
  });
});

describe('page guards', () => {
  beforeAll(() => {
    installPageGuards();
    installPageGuards(); // a second call adds nothing
  });

  const press = (target, key, mods = {}) =>
    !target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods }));

  it.each([
    ['F5', {}, true],
    ['F5', { shiftKey: true }, true],
    ['F3', {}, true],
    ['F3', { ctrlKey: true }, true],
    ['r', { ctrlKey: true }, true],
    ['R', { ctrlKey: true, shiftKey: true }, true],
    ['P', { ctrlKey: true, shiftKey: true }, true],
    ['f', { ctrlKey: true }, true],
    ['g', { ctrlKey: true }, true],
    ['j', { ctrlKey: true }, true],
    ['u', { ctrlKey: true, altKey: true, metaKey: true }, true],
    ['+', { ctrlKey: true }, true],
    ['-', { ctrlKey: true }, true],
    ['0', { ctrlKey: true }, true],
    ['=', { ctrlKey: true }, false],
    ['F12', {}, false],
    ['r', {}, false],
    ['r', { metaKey: true }, false],
    ['f', { altKey: true }, false],
    ['c', { ctrlKey: true }, false],
    ['v', { ctrlKey: true }, false],
    ['x', { ctrlKey: true }, false],
    ['a', { ctrlKey: true }, false],
    ['z', { ctrlKey: true }, false],
  ])('%s with %o blocked: %s', (key, mods, blocked) => {
    const input = document.createElement('input');
    document.body.appendChild(input);
    expect(press(input, key, mods)).toBe(blocked);
    input.remove();
  });

  it('lets a blocked key go on to other listeners', () => {
    const seen = vi.fn();
    window.addEventListener('keydown', seen);
    press(document.body, 'F5');
    window.removeEventListener('keydown', seen);
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it('cancels the context menu everywhere, input fields included', () => {
    const input = document.createElement('input');
    document.body.appendChild(input);
    const opened = input.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    expect(opened).toBe(false);
    input.remove();
  });
});

describe('window visibility', () => {
  let state = 'visible';
  beforeAll(() => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
    trackWindowVisibility();
  });

  it('marks the document while the window is hidden, and only then', () => {
    const marked = () => document.documentElement.classList.contains('nim-hidden');
    expect(marked()).toBe(false);
    for (const [next, hidden] of [['hidden', true], ['hidden', true], ['visible', false], ['hidden', true]]) {
      state = next;
      document.dispatchEvent(new Event('visibilitychange'));
      expect(marked()).toBe(hidden);
    }
    state = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
  });
});
