// Screens, dialogs and mail components that the frames and areas mount but that
// are built as features of their own. A component marked `placeholder` is an
// empty stand-in (none is left); the frames and areas check the mark, so an area
// tile whose dialog is still empty is not offered.
// `owns` names the action buttons each one will carry, so the action table's
// check knows which rows are waiting for a screen.

import { createElement, lazy, Suspense, type FC } from 'react';

export type Placeholder<P> = FC<P> & { placeholder: true; owns: readonly string[] };

/** A dialog whose code is fetched the first time it is shown. */
function onOpen(load: () => Promise<FC<DialogProps>>): FC<DialogProps> {
  const Lazy = lazy(() => load().then((c) => ({ default: c })));
  return (props) => createElement(Suspense, { fallback: null }, createElement(Lazy, props));
}

/** True while a component is still an empty stand-in. */
export function isPlaceholder(c: unknown): boolean {
  return typeof c === 'function' && (c as { placeholder?: boolean }).placeholder === true;
}

export interface ScreenProps {
  /** Unused by the stand-ins; each screen reads the store itself. */
  embedded?: boolean;
}
export interface DialogProps {
  onClose: (createdId?: string) => void;
}
export interface NoteDialogProps {
  id?: string;
  session: number;
}
export interface SmartEditorProps extends DialogProps {
  initial: { name: string; color: string; rule: unknown; id?: string };
}
export interface SaveCopiesProps {
  files: readonly { id: string; name: string; ext: string; sizeKB?: number }[];
  copies: readonly { id: string; fileId: string; locationId: string; status: string }[];
  onClose: () => void;
}
export interface FileButtonProps {
  fileId: string;
}

// The AI tools load when first opened, so the screens that offer them stay light.
export const DuplicatesDialog = onOpen(() => import('./tools/DuplicatesDialog').then((m) => m.DuplicatesDialog));
export const SummaryDialog = onOpen(() => import('./tools/SummaryDialog').then((m) => m.SummaryDialog));
export const ReportDialog = onOpen(() => import('./tools/ReportDialog').then((m) => m.ReportDialog));

// The library screens and dialogs built so far.
export { OnboardingWizard as OnboardingScreen } from './onboarding/OnboardingWizard';
export { SmartFolderEditor } from './smart/SmartFolderEditor';
export { SortSuggestionsDialog } from './smart/SortSuggestionsDialog';

// The mail components.
export { TodayMailCard, MailListDialog } from './mail/TodayMailCard';
export { MailCheckHistory } from './mail/MailCheckHistory';
export { MailDetailDialog } from './mail/MailDetailDialog';
export { FindOriginalButton } from './mail/pieces';
export { MailSettingsSection } from './mail/MailSettingsSection';
export { AddMailboxWizard } from './mail/AddMailboxWizard';
export {
  MailIndexCard, MailIndexHomeCard, MailPolicyCard, MailHitPreview, MailHighlightedText,
} from './mail/MailIndexCards';
export { MailSaveTasksCard, MailSaveTasksCard as SavedMailCopies } from './mail/MailCopies';
export { EmailItemsSection, EmailItemsSection as EmailItemsScreen } from './mail/EmailItems';

/** Every stand-in, for the checks (none left). */
export const PLACEHOLDERS: Record<string, Placeholder<never>> = {
} as unknown as Record<string, Placeholder<never>>;
