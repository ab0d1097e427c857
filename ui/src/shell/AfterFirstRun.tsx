// What both layouts mount once the application is past first run: the note
// dialog while one is open (a fresh one for every session), the drag-and-drop
// layer and the update offer card.

import { useApp } from '../store/appStore';
import { NoteDialog } from '../features/note/NoteDialog';
import { DropLayer } from '../features/drop/DropLayer';
import { UpdateCard } from '../features/update/UpdateCard';

export function AfterFirstRun({ firstRun }: { firstRun: boolean }) {
  const note = useApp((s) => s.note);
  return (
    <>
      {!firstRun && note && <NoteDialog key={note.session} id={note.id} session={note.session} />}
      <DropLayer enabled={!firstRun} />
      <UpdateCard enabled={!firstRun} />
    </>
  );
}
