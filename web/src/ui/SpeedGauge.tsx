import { useId } from 'react';

const ARC = 235.6; // 270 degrees of a circle of radius 50
const CIRCLE = 314.2;

// Dash offset of the lit arc, written with one decimal.
export function gaugeOffset(value: number, max = 100): string {
  const ratio = Math.min(Math.max(value, 0) / max, 1);
  return (ARC * (1 - (Number.isFinite(ratio) ? ratio : 0))).toFixed(1);
}

export function SpeedGauge({ value, max = 100, size = 134 }: { value: number; max?: number; size?: number }) {
  const gradient = useId();
  const shown = Number.isFinite(value) ? Math.round(value) : 0;
  return (
    <div className="relative shrink-0" style={{ width: size, height: size }} data-testid="speed-gauge">
      <svg viewBox="0 0 120 120" width={size} height={size} style={{ transform: 'rotate(135deg)' }} aria-hidden>
        <defs>
          <linearGradient id={gradient} x1="0" y1="0" x2="1" y2="1">
            <stop offset="0%" stopColor="#10b981" />
            <stop offset="100%" stopColor="#5ff0c0" />
          </linearGradient>
        </defs>
        <circle
          cx="60"
          cy="60"
          r="50"
          fill="none"
          stroke="rgba(255,255,255,0.06)"
          strokeWidth="9"
          strokeLinecap="round"
          strokeDasharray={`${ARC} ${CIRCLE}`}
        />
        <circle
          cx="60"
          cy="60"
          r="50"
          fill="none"
          stroke={`url(#${gradient})`}
          strokeWidth="9"
          strokeLinecap="round"
          strokeDasharray={`${ARC} ${CIRCLE}`}
          strokeDashoffset={gaugeOffset(value, max)}
          style={{ transition: 'stroke-dashoffset 0.5s ease' }}
          data-arc="value"
        />
      </svg>
      <div className="absolute inset-0 flex flex-col items-center justify-center">
        <span className="text-3xl font-semibold tabular-nums text-slate-100">{shown}</span>
        <span className="text-[11px] tracking-wider text-slate-500">MB/s</span>
      </div>
    </div>
  );
}
