export function CellBar({ lit, total = 6 }: { lit: number; total?: number }) {
  return (
    <div className="flex gap-1" data-testid="cell-bar">
      {Array.from({ length: total }, (_, i) => (
        <div key={i} className={i < lit ? 'bat-cell lit' : 'bat-cell'} />
      ))}
    </div>
  );
}
