// Line icons (drawn on a 24-unit grid at 18 px, 1.8 strokes, round caps and joins, in the current
// text colour) and the brand mark.
import type { ReactNode } from 'react';

export function LineIcon({ children, className, title }: { children: ReactNode; className?: string; title?: string }) {
  return (
    <svg
      className={className}
      width={18}
      height={18}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden={title ? undefined : true}
      role={title ? 'img' : undefined}
    >
      {title ? <title>{title}</title> : null}
      {children}
    </svg>
  );
}

/** The brand mark: a prompt chevron and cursor bar; the white tile behind it comes from the stylesheet. */
export function BrandMark({ className }: { className?: string }) {
  return (
    <span className={className ? `brand-mark ${className}` : 'brand-mark'} aria-hidden="true">
      <svg viewBox="0 0 28 28" width="100%" height="100%">
        <path d="M8 9.5 L13 14 L8 18.5" fill="none" stroke="#121315" strokeWidth={2.4} strokeLinecap="round" strokeLinejoin="round" />
        <rect x="15" y="17" width="6" height="2.4" rx="1.2" fill="#2E9BFF" />
      </svg>
    </span>
  );
}
