import { fireEvent, render } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { CustomSelect, HotkeyField, KEY_LABELS, LANGUAGES, TONES, keyLabel } from '../src/controls.jsx';

const LANGUAGE_OPTIONS = LANGUAGES.map((n) => ({ value: n, label: n }));
const TONE_OPTIONS = TONES.map((t) => ({ value: t.id, label: t.label, desc: t.desc }));

// Stores the choice like the main page does.
function Harness({ initial, options, onChange = () => {} }) {
  const [value, setValue] = useState(initial);
  return (
    <CustomSelect
      value={value}
      options={options}
      onChange={(v) => {
        onChange(v);
        setValue(v);
      }}
    />
  );
}

const placeTrigger = (root, { top, below, viewport = 1000 }) => {
  window.innerHeight = viewport;
  root.getBoundingClientRect = () => ({ top, bottom: viewport - below, left: 0, right: 300, width: 300, height: 44 });
};

describe('select direction', () => {
  const originalHeight = window.innerHeight;
  afterEach(() => {
    window.innerHeight = originalHeight;
  });

  it.each([
    ['ten languages, 224 below', LANGUAGE_OPTIONS, { top: 700, below: 224 }, false],
    ['ten languages, 223 below and 300 above', LANGUAGE_OPTIONS, { top: 300, below: 223 }, true],
    ['ten languages, 100 below and 80 above', LANGUAGE_OPTIONS, { top: 80, below: 100 }, false],
    ['four tones, 172 below', TONE_OPTIONS, { top: 700, below: 172 }, false],
    ['four tones, 171 below and 300 above', TONE_OPTIONS, { top: 300, below: 171 }, true],
  ])('%s opens upward: %s', (_, options, place, up) => {
    const { container } = render(<Harness initial={options[0].value} options={options} />);
    const root = container.querySelector('.cs');
    placeTrigger(root, place);
    fireEvent.click(root.querySelector('.cs-trigger'));
    expect(root.classList.contains('open')).toBe(true);
    expect(root.classList.contains('up')).toBe(up);
  });

  it('keeps the direction while closing and measures again at the next opening', () => {
    const { container } = render(<Harness initial="Inglés" options={LANGUAGE_OPTIONS} />);
    const root = container.querySelector('.cs');
    placeTrigger(root, { top: 600, below: 100 });
    fireEvent.click(root.querySelector('.cs-trigger'));
    placeTrigger(root, { top: 100, below: 600 });
    fireEvent.click(root.querySelector('.cs-trigger'));
    expect(root.className).toBe('cs up');
    expect(root.querySelector('.cs-panel').className).toBe('cs-panel cs-leave');
    fireEvent.click(root.querySelector('.cs-trigger'));
    expect(root.className).toBe('cs open');
  });
});

describe('select opening and closing', () => {
  const setup = (options = LANGUAGE_OPTIONS, initial = 'Español') => {
    const onChange = vi.fn();
    const { container } = render(
      <div>
        <p className="outside">elsewhere</p>
        <Harness initial={initial} options={options} onChange={onChange} />
      </div>,
    );
    const root = container.querySelector('.cs');
    const panel = () => root.querySelector('.cs-panel');
    return { root, panel, onChange, trigger: root.querySelector('.cs-trigger'), container };
  };

  it('goes from shown to closing on an outside press and leaves only at the end of its animation', () => {
    const { root, panel, trigger, container } = setup();
    expect(panel()).toBeNull();
    fireEvent.click(trigger);
    expect(panel().className).toBe('cs-panel cs-enter');
    fireEvent.animationEnd(panel());
    expect(panel().className).toBe('cs-panel cs-enter');
    fireEvent.mouseDown(panel().querySelector('.cs-option'));
    expect(root.classList.contains('open')).toBe(true);
    fireEvent.mouseDown(container.querySelector('.outside'));
    expect(root.className).toBe('cs');
    expect(panel().className).toBe('cs-panel cs-leave');
    fireEvent.animationEnd(panel());
    expect(panel()).toBeNull();
  });

  it('reopens when the trigger is clicked during the closing animation', () => {
    const { panel, trigger } = setup();
    fireEvent.click(trigger);
    fireEvent.click(trigger);
    expect(panel().className).toBe('cs-panel cs-leave');
    fireEvent.click(trigger);
    expect(panel().className).toBe('cs-panel cs-enter');
    fireEvent.animationEnd(panel());
    expect(panel()).not.toBeNull();
  });

  it('calls onChange and closes on a choice, the selected option included', () => {
    const { root, panel, trigger, onChange } = setup();
    fireEvent.click(trigger);
    const selected = root.querySelector('.cs-option.selected');
    expect(selected.textContent).toBe('Español');
    expect(selected.querySelector('svg.cs-check')).not.toBeNull();
    fireEvent.click(selected);
    expect(onChange).toHaveBeenLastCalledWith('Español');
    expect(panel().className).toBe('cs-panel cs-leave');
    fireEvent.animationEnd(panel());
    fireEvent.click(trigger);
    fireEvent.click(root.querySelectorAll('.cs-option')[6]);
    expect(onChange).toHaveBeenLastCalledWith('Japonés');
    expect(trigger.textContent).toBe('Japonés');
  });

  it('stops listening for outside presses once closed', () => {
    const { root, trigger, container } = setup();
    const remove = vi.spyOn(document, 'removeEventListener');
    fireEvent.click(trigger);
    fireEvent.click(trigger);
    expect(remove.mock.calls.filter(([type]) => type === 'mousedown')).toHaveLength(1);
    remove.mockRestore();
    fireEvent.animationEnd(root.querySelector('.cs-panel'));
    fireEvent.mouseDown(container.querySelector('.outside'));
    expect(root.querySelector('.cs-panel')).toBeNull();
  });

  it('closes one panel when another select is pressed', () => {
    const { container } = render(
      <div>
        <Harness initial="Inglés" options={LANGUAGE_OPTIONS} />
        <Harness initial="casual" options={TONE_OPTIONS} />
      </div>,
    );
    const [a, b] = container.querySelectorAll('.cs');
    fireEvent.click(a.querySelector('.cs-trigger'));
    const bTrigger = b.querySelector('.cs-trigger');
    fireEvent.mouseDown(bTrigger);
    fireEvent.click(bTrigger);
    expect(a.classList.contains('open')).toBe(false);
    expect(b.classList.contains('open')).toBe(true);
  });

  it('shows an unknown value unchanged and marks no option', () => {
    const { root, trigger } = setup(TONE_OPTIONS, 'sarcástico');
    expect(trigger.querySelector('span').textContent).toBe('sarcástico');
    fireEvent.click(trigger);
    expect(root.querySelector('.cs-option.selected')).toBeNull();
  });

  it('shows a description line for tones only', () => {
    const tones = setup(TONE_OPTIONS, 'formal');
    fireEvent.click(tones.trigger);
    const opt = tones.root.querySelector('.cs-option.selected');
    expect(opt.querySelector('.cs-opt-label').textContent).toBe('Formal');
    expect(opt.querySelector('.cs-opt-desc').textContent).toBe('Educado y correcto');
    expect(tones.trigger.querySelector('span').textContent).toBe('Formal');
    const langs = setup();
    fireEvent.click(langs.trigger);
    expect(langs.root.querySelectorAll('.cs-opt-desc')).toHaveLength(0);
    expect(langs.root.querySelectorAll('.cs-option')).toHaveLength(10);
  });
});

describe('hotkey capture', () => {
  const setup = (value = 'ctrl+alt+t') => {
    const onCapture = vi.fn();
    const { container } = render(<HotkeyField value={value} onCapture={onCapture} />);
    const field = container.querySelector('.hotkey-field');
    return { field, onCapture };
  };

  it.each([
    ['Ctrl, Alt, T', { code: 'KeyT', key: 't', ctrlKey: true, altKey: true }, 'ctrl+alt+t'],
    ['Shift, Ctrl, 5 on the main row', { code: 'Digit5', key: '%', ctrlKey: true, shiftKey: true }, 'ctrl+shift+5'],
    ['Alt, F12', { code: 'F12', key: 'F12', altKey: true }, 'alt+f12'],
    ['Ctrl, Space', { code: 'Space', key: ' ', ctrlKey: true }, 'ctrl+space'],
    ['Shift, T', { code: 'KeyT', key: 'T', shiftKey: true }, 'shift+t'],
    ['Windows key, Ctrl, T', { code: 'KeyT', key: 't', ctrlKey: true, metaKey: true }, 'ctrl+t'],
    ['Ctrl, Alt, Shift, F5', { code: 'F5', key: 'F5', ctrlKey: true, altKey: true, shiftKey: true }, 'ctrl+alt+shift+f5'],
    ['Ctrl, Q on a layout where it types "a"', { code: 'KeyQ', key: 'a', ctrlKey: true }, 'ctrl+q'],
    ['T alone', { code: 'KeyT', key: 't' }, null],
    ['Ctrl alone', { code: 'ControlLeft', key: 'Control', ctrlKey: true }, null],
    ['Windows key with T', { code: 'KeyT', key: 't', metaKey: true }, null],
    ['Ctrl, keypad 5', { code: 'Numpad5', key: '5', ctrlKey: true }, null],
    ['Ctrl, arrow', { code: 'ArrowUp', key: 'ArrowUp', ctrlKey: true }, null],
    ['Ctrl, Enter', { code: 'Enter', key: 'Enter', ctrlKey: true }, null],
    ['Ctrl, Tab', { code: 'Tab', key: 'Tab', ctrlKey: true }, null],
    ['Ctrl, F123', { code: 'F123', key: 'F123', ctrlKey: true }, null],
  ])('%s', (_, init, expected) => {
    const { field, onCapture } = setup();
    fireEvent.click(field);
    const notPrevented = fireEvent.keyDown(field, init);
    expect(notPrevented).toBe(false);
    if (expected) {
      expect(onCapture.mock.calls).toEqual([[expected]]);
      expect(field.className).toBe('hotkey-field');
    } else {
      expect(onCapture).not.toHaveBeenCalled();
      expect(field.className).toBe('hotkey-field capturing');
    }
  });

  it.each([{}, { ctrlKey: true, altKey: true }])('Escape with %o ends the capture and reports nothing', (mods) => {
    const { field, onCapture } = setup();
    fireEvent.click(field);
    fireEvent.keyDown(field, { key: 'Escape', code: 'Escape', ...mods });
    expect(field.className).toBe('hotkey-field');
    expect(onCapture).not.toHaveBeenCalled();
  });

  it('keeps the press from every outer listener while capturing, and only then', () => {
    const { field } = setup();
    const outer = vi.fn();
    document.addEventListener('keydown', outer);
    fireEvent.keyDown(field, { key: 'Tab', code: 'Tab' });
    expect(outer).toHaveBeenCalledTimes(1);
    fireEvent.click(field);
    fireEvent.keyDown(field, { key: 'Tab', code: 'Tab' });
    fireEvent.keyDown(field, { key: 'r', code: 'KeyR', ctrlKey: true });
    document.removeEventListener('keydown', outer);
    expect(outer).toHaveBeenCalledTimes(1);
  });

  it('keeps capturing on a second click and stops on blur', () => {
    const { field, onCapture } = setup();
    fireEvent.click(field);
    fireEvent.click(field);
    expect(field.textContent).toBe('Pulsa la combinación… (Esc cancela)');
    fireEvent.blur(field);
    expect(field.className).toBe('hotkey-field');
    fireEvent.keyDown(field, { key: 't', code: 'KeyT', ctrlKey: true });
    expect(onCapture).not.toHaveBeenCalled();
  });

  // The window hidden from the tray or by the program: the field shows its keys again when
  // the window comes back, whether or not the web view blurred the field.
  it.each([
    ['the page becomes hidden', () => {
      const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
      fireEvent(document, new Event('visibilitychange'));
      visibility.mockRestore();
    }],
    ['the window loses the focus', () => fireEvent.blur(window)],
  ])('ends the capture when %s', (_, hide) => {
    const { field, onCapture } = setup();
    fireEvent.click(field);
    hide();
    expect(field.className).toBe('hotkey-field');
    fireEvent.keyDown(field, { key: 't', code: 'KeyT', ctrlKey: true });
    expect(onCapture).not.toHaveBeenCalled();
  });

  it('keeps capturing when the page becomes visible', () => {
    const { field } = setup();
    fireEvent.click(field);
    fireEvent(document, new Event('visibilitychange'));
    expect(field.className).toBe('hotkey-field capturing');
  });

  it.each([
    ['ctrl+alt+t', ['Ctrl', 'Alt', 'T']],
    ['shift+space', ['Shift', 'Space']],
    ['', ['']],
  ])('shows %j as key caps', (value, caps) => {
    const { field } = setup(value);
    expect([...field.querySelectorAll('.keys kbd')].map((k) => k.textContent)).toEqual(caps);
  });
});

describe('key labels and lists', () => {
  it.each([
    ['ctrl', 'Ctrl'],
    ['alt', 'Alt'],
    ['shift', 'Shift'],
    ['space', 'Space'],
    ['t', 'T'],
    ['f5', 'F5'],
    ['1', '1'],
    ['constructor', 'CONSTRUCTOR'],
  ])('keyLabel(%j) is %j', (part, label) => {
    expect(keyLabel(part)).toBe(label);
  });

  it('holds exactly the four key names, ten languages and four tones', () => {
    expect(KEY_LABELS).toEqual({ ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', space: 'Space' });
    expect(LANGUAGES).toEqual([
      'Inglés', 'Español', 'Francés', 'Alemán', 'Portugués',
      'Italiano', 'Japonés', 'Coreano', 'Chino simplificado', 'Ruso',
    ]);
    expect(TONES.map((t) => [t.id, t.label, t.desc])).toEqual([
      ['casual', 'Casual', 'Chat entre amigos, Discord'],
      ['neutro', 'Neutro', 'Traducción fiel, sin estilo'],
      ['formal', 'Formal', 'Educado y correcto'],
      ['profesional', 'Profesional', 'Entorno laboral'],
    ]);
  });
});
