// The product word: "Zorv" followed by "Vpn" in the brand colour. It is never
// translated; a translated title that carries the whole word gets it coloured
// in place, one that ends in "Zorv" gets the "Vpn" appended.
const WORD = 'ZorvVpn';

export function BrandWord() {
  return (
    <span>
      Zorv<span className="text-brand-400">Vpn</span>
    </span>
  );
}

export function BrandTitle({ text }: { text: string }) {
  const at = text.indexOf(WORD);
  if (at >= 0) {
    return (
      <>
        {text.slice(0, at)}
        <BrandWord />
        {text.slice(at + WORD.length)}
      </>
    );
  }
  return (
    <>
      {text}
      <span className="text-brand-400">Vpn</span>
    </>
  );
}
