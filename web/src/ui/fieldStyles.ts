// A form field sits in a well; the input itself is transparent inside it.
export const wellClass = 'zorv-well flex items-center transition-colors focus-within:border-sky-400/40';
export const wellInputClass =
  'min-w-0 flex-1 bg-transparent px-3.5 py-2.5 text-sm text-slate-100 outline-none placeholder:text-slate-600';
