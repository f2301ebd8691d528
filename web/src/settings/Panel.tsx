// The frame of each settings panel: a screwed plate with its caption, and
// the failure line the panels share.
import type { ReactNode } from 'react';
import { Notice } from '../ui/Notice';
import { PanelScrews } from '../ui/PanelScrews';

export function Panel({
  caption,
  right,
  children,
  testId,
}: {
  caption: string;
  right?: ReactNode;
  children: ReactNode;
  testId: string;
}) {
  return (
    <section className="zorv-panel" style={{ padding: 24 }} data-testid={testId}>
      <PanelScrews />
      <div className="mb-3 flex items-center justify-between gap-3">
        <h2 className="zorv-label">{caption}</h2>
        {right}
      </div>
      {children}
    </section>
  );
}

export function ErrorLine({ text, testId }: { text?: string; testId: string }) {
  if (!text) return null;
  return (
    <Notice tone="error" pad="snug" className="mt-3" testId={testId}>
      {text}
    </Notice>
  );
}
