import text from './license.txt?raw';

/** The product's licence, as the agreement screen shows it (without the file's final newline). */
export const LICENSE_TEXT: string = text.replace(/\r?\n$/, '');
