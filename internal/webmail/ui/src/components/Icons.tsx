// Our own line icons, drawn on a 24-unit grid; decorative (aria-hidden):
// every control that shows one carries its own label.
import type { JSX } from 'preact';

const paths: Record<string, JSX.Element> = {
  inbox: (
    <>
      <path d="M4 13h4l1.5 3h5L16 13h4" />
      <path d="M5.5 5h13L21 13v6H3v-6z" />
    </>
  ),
  drafts: (
    <>
      <path d="M14.5 4.5l5 5L9 20H4v-5z" />
      <path d="M12.5 6.5l5 5" />
    </>
  ),
  sent: <path d="M3 11l18-8-7 18-3-7zM11 14l4-4" />,
  archive: (
    <>
      <path d="M3 4h18v4H3zM5 8v12h14V8" />
      <path d="M10 12h4" />
    </>
  ),
  junk: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M5.6 5.6l12.8 12.8" />
    </>
  ),
  trash: <path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6" />,
  folder: <path d="M3 6h6l2 2h10v11H3z" />,
  star: <path d="M12 3.5l2.6 5.4 5.9.8-4.3 4.1 1 5.9L12 16.9l-5.2 2.8 1-5.9-4.3-4.1 5.9-.8z" />,
  clip: <path d="M15.5 7.5l-6.8 6.8a1.9 1.9 0 002.7 2.7l7.2-7.2a3.8 3.8 0 00-5.4-5.4l-7.4 7.4a5.7 5.7 0 008.1 8.1l6.3-6.3" />,
  search: (
    <>
      <circle cx="10.5" cy="10.5" r="6.5" />
      <path d="M15.5 15.5L21 21" />
    </>
  ),
  refresh: (
    <>
      <path d="M20 11a8 8 0 10-2.3 5.7" />
      <path d="M20 4v7h-7" />
    </>
  ),
  command: <path d="M9 6a3 3 0 10-3 3h12a3 3 0 10-3-3v12a3 3 0 103-3H6a3 3 0 103 3z" />,
  close: <path d="M6 6l12 12M18 6L6 18" />,
  mailOpen: (
    <>
      <path d="M3 10l9-6 9 6v10H3z" />
      <path d="M3 10l9 6 9-6" />
    </>
  ),
  mail: (
    <>
      <rect x="3" y="5" width="18" height="14" rx="2" />
      <path d="M3.5 6.5L12 13l8.5-6.5" />
    </>
  ),
  shield: <path d="M12 3l8 3v6c0 4.5-3.4 8.2-8 9-4.6-.8-8-4.5-8-9V6z" />,
  eye: (
    <>
      <path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z" />
      <circle cx="12" cy="12" r="3" />
    </>
  ),
  code: <path d="M8 7l-5 5 5 5M16 7l5 5-5 5" />,
  back: <path d="M15 5l-7 7 7 7" />,
  plus: <path d="M12 5v14M5 12h14" />,
  more: (
    <>
      <circle cx="5" cy="12" r="1.3" />
      <circle cx="12" cy="12" r="1.3" />
      <circle cx="19" cy="12" r="1.3" />
    </>
  ),
  gear: (
    <>
      <circle cx="12" cy="12" r="3" />
      <path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1" />
    </>
  ),
  move: <path d="M3 6h6l2 2h10v11H3zM10 13.5h6M13.5 11l2.5 2.5-2.5 2.5" />,
  reply: <path d="M10 6L4 12l6 6M4 12h10a6 6 0 016 6v1" />,
  replyAll: <path d="M11 6l-6 6 6 6M7 6l-6 6 6 6M5 12h9a6 6 0 016 6v1" />,
  forward: <path d="M14 6l6 6-6 6M20 12H10a6 6 0 00-6 6v1" />,
  pencil: <path d="M4 20h4L19.5 8.5l-4-4L4 16zM13.5 6.5l4 4" />,
  popout: <path d="M14 4h6v6M20 4l-9 9M18 14v6H4V6h6" />,
  tag: <path d="M3 12V4h8l10 10-8 8zM7.5 8.5h.01" />,
  clock: <path d="M12 21a9 9 0 100-18 9 9 0 000 18zM12 7v5l3 2" />,
};

export function Icon({ name, filled }: { name: keyof typeof paths | string; filled?: boolean }) {
  return (
    <svg
      class="icon"
      viewBox="0 0 24 24"
      aria-hidden="true"
      focusable="false"
      fill={filled ? 'currentColor' : 'none'}
      stroke="currentColor"
      stroke-width="1.8"
      stroke-linecap="round"
      stroke-linejoin="round"
    >
      {paths[name] ?? paths.folder}
    </svg>
  );
}

export function Logo({ compact }: { compact?: boolean }) {
  return (
    <span class="logo" aria-label="Kestrune Mail" role="img">
      <svg viewBox="0 0 64 64" width="32" height="32" aria-hidden="true">
        <defs>
          <linearGradient id="logo-bg" x1="0" y1="0" x2="1" y2="1">
            <stop offset="0" stop-color="#12b3b0" />
            <stop offset="1" stop-color="#0a6f86" />
          </linearGradient>
        </defs>
        <rect width="64" height="64" rx="14" fill="url(#logo-bg)" />
        <path d="M14 21.5h36a3 3 0 0 1 3 3v17a3 3 0 0 1-3 3H14a3 3 0 0 1-3-3v-17a3 3 0 0 1 3-3z" fill="#f4fbfb" />
        <path
          d="M12.2 23.2 32 36.5l19.8-13.3"
          fill="none"
          stroke="#0c7f91"
          stroke-width="3.2"
          stroke-linejoin="round"
          stroke-linecap="round"
        />
        <path d="M33 12c6.5 1.2 11.4 4.6 14.6 10.1-5.4-2.5-10.6-3.1-15.7-1.8z" fill="#ffd27a" />
      </svg>
      {!compact && <span class="logo-word" aria-hidden="true">Kestrune</span>}
    </span>
  );
}
