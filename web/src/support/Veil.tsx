// The veil moved to ui/ with the other dialog parts; the home frame's dialogs
// still import it from here until their files are next touched.
export { CloseMark, Veil } from '../ui/Veil';
