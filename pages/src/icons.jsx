// Inline line icons on a 24 x 24 box, stroked in the current text colour.

function LineIcon({ size, width, className, children }) {
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={width}
      strokeLinecap="round"
      strokeLinejoin="round"
    >
      {children}
    </svg>
  );
}

export function ArrowIcon() {
  return (
    <LineIcon size={16} width={2}>
      <line x1="19" y1="12" x2="5" y2="12" />
      <polyline points="12 19 5 12 12 5" />
    </LineIcon>
  );
}

// Eight rounded teeth (four on the axes, four on the diagonals); the tips
// of the axis teeth reach y = 1, y = 23, x = 1 and x = 23.
const GEAR_OUTLINE =
  'M9.91 4.69L10.42 2.02A1.73 1.73 0 0 1 13.58 2.02L14.09 4.69A7.6 7.6 0 0 1 15.68 5.35' +
  'L17.94 3.83A1.73 1.73 0 0 1 20.17 6.06L18.65 8.32A7.6 7.6 0 0 1 19.31 9.91' +
  'L21.98 10.42A1.73 1.73 0 0 1 21.98 13.58L19.31 14.09A7.6 7.6 0 0 1 18.65 15.68' +
  'L20.17 17.94A1.73 1.73 0 0 1 17.94 20.17L15.68 18.65A7.6 7.6 0 0 1 14.09 19.31' +
  'L13.58 21.98A1.73 1.73 0 0 1 10.42 21.98L9.91 19.31A7.6 7.6 0 0 1 8.32 18.65' +
  'L6.06 20.17A1.73 1.73 0 0 1 3.83 17.94L5.35 15.68A7.6 7.6 0 0 1 4.69 14.09' +
  'L2.02 13.58A1.73 1.73 0 0 1 2.02 10.42L4.69 9.91A7.6 7.6 0 0 1 5.35 8.32' +
  'L3.83 6.06A1.73 1.73 0 0 1 6.06 3.83L8.32 5.35A7.6 7.6 0 0 1 9.91 4.69Z';

export function GearIcon() {
  return (
    <LineIcon size={15} width={1.8}>
      <circle cx="12" cy="12" r="3" />
      <path d={GEAR_OUTLINE} />
    </LineIcon>
  );
}

export function EyeIcon() {
  return (
    <LineIcon size={14} width={1.8}>
      <path d="M1 12s4-8 11-8 11 8 11 8-4 8-11 8-11-8-11-8z" />
      <circle cx="12" cy="12" r="3" />
    </LineIcon>
  );
}

export function EyeOffIcon() {
  return (
    <LineIcon size={14} width={1.8}>
      <path d="M17.94 17.94A10.07 10.07 0 0 1 12 20c-7 0-11-8-11-8a18.45 18.45 0 0 1 5.06-5.94" />
      <path d="M9.9 4.24A9.12 9.12 0 0 1 12 4c7 0 11 8 11 8a18.5 18.5 0 0 1-2.16 3.19" />
      <line x1="1" y1="1" x2="23" y2="23" />
    </LineIcon>
  );
}

export function ChevronIcon() {
  return (
    <LineIcon className="cs-chevron" size={12} width={2.2}>
      <polyline points="6 9 12 15 18 9" />
    </LineIcon>
  );
}

export function CheckIcon() {
  return (
    <LineIcon className="cs-check" size={14} width={2.4}>
      <polyline points="20 6 9 17 4 12" />
    </LineIcon>
  );
}
