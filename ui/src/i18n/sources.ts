// Where the catalogue's dictionaries and the brand values come from. The two
// dictionaries are shared with the program, which embeds the English one.
export { default as zhCN } from './zh-CN.json';
export { default as en } from './en.json';
export { BRAND } from './brand';
export { BUILD, LOGO } from './build';
