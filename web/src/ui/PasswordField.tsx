import { useState } from 'react';
import { S } from '../signin/texts';
import { useTranslate } from '../i18n/useTranslate';
import { wellClass, wellInputClass } from './fieldStyles';

type Props = {
  value: string;
  onChange: (value: string) => void;
  minLength?: number;
  autoComplete: string;
  id?: string;
};

export function PasswordField({ value, onChange, minLength, autoComplete, id }: Props) {
  const t = useTranslate();
  const [revealed, setRevealed] = useState(false);
  const label = t(revealed ? S.hidePassword : S.showPassword);
  return (
    <div className={wellClass}>
      <input
        id={id}
        className={wellInputClass}
        type={revealed ? 'text' : 'password'}
        required
        minLength={minLength}
        autoComplete={autoComplete}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
      <button
        type="button"
        className="mr-1 flex h-8 w-8 shrink-0 items-center justify-center rounded-lg text-slate-500 hover:text-slate-300"
        aria-label={label}
        title={label}
        onClick={() => setRevealed((r) => !r)}
        data-revealed={revealed ? 'true' : 'false'}
      >
        <svg
          width="18"
          height="18"
          viewBox="0 0 24 24"
          fill="none"
          stroke="currentColor"
          strokeWidth="1.8"
          strokeLinecap="round"
          strokeLinejoin="round"
          aria-hidden
        >
          <path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z" />
          <circle cx="12" cy="12" r="3" />
          {revealed && <line x1="3" y1="3" x2="21" y2="21" />}
        </svg>
      </button>
    </div>
  );
}
