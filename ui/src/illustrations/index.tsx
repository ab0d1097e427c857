// The new layout's illustrations: soft, three-dimensional looking pictures drawn
// in the page on one 64 × 64 canvas with one ground shadow and one muted palette.
// Each drawn instance takes its own gradient ids, so many on one page never
// share a gradient by accident. Decorative: hidden from assistive technology.

import { useId, type ReactNode } from 'react';

export interface IllustrationProps {
  size?: number;
  className?: string;
}

const FONT = 'Segoe UI, Arial, sans-serif';
const PAPER = ['#fbfaf7', '#f0f2f4'];

/** An id prefix from the component library's id, kept to letters, digits, "_" and "-". */
export function safeIdPrefix(raw: string): string {
  return `i${raw.replace(/[^A-Za-z0-9_-]/g, '')}`;
}

type Stops = readonly string[];

function Grad({ id, stops, diagonal = false }: { id: string; stops: Stops; diagonal?: boolean }) {
  return (
    <linearGradient id={id} x1="0" y1="0" x2={diagonal ? '1' : '0'} y2="1">
      {stops.map((c, i) => (
        <stop key={i} offset={stops.length === 1 ? 0 : i / (stops.length - 1)} stopColor={c} />
      ))}
    </linearGradient>
  );
}

interface CanvasProps extends IllustrationProps {
  grads: Record<string, { stops: Stops; diagonal?: boolean }>;
  shadow?: { x?: number; y?: number; rx?: number };
  draw: (g: (name: string) => string) => ReactNode;
}

function Canvas({ size = 56, className, grads, shadow = {}, draw }: CanvasProps) {
  const p = safeIdPrefix(useId());
  const g = (name: string) => `url(#${p}-${name})`;
  return (
    <svg className={className ? `i3d ${className}` : 'i3d'} width={size} height={size} viewBox="0 0 64 64"
      aria-hidden="true" focusable="false">
      <defs>
        <radialGradient id={`${p}-shadow`}>
          <stop offset="0" stopColor="#323b43" stopOpacity="0.28" />
          <stop offset="1" stopColor="#323b43" stopOpacity="0" />
        </radialGradient>
        <Grad id={`${p}-paper`} stops={PAPER} />
        {Object.entries(grads).map(([name, v]) => (
          <Grad key={name} id={`${p}-${name}`} stops={v.stops} diagonal={v.diagonal} />
        ))}
      </defs>
      <ellipse cx={shadow.x ?? 32} cy={shadow.y ?? 58} rx={shadow.rx ?? 22} ry="3.4" fill={`url(#${p}-shadow)`} />
      {draw(g)}
    </svg>
  );
}

function Sheet({ x, y, w, h, fill, r = 3 }: { x: number; y: number; w: number; h: number; fill: string; r?: number }) {
  return <rect x={x} y={y} width={w} height={h} rx={r} fill={fill} stroke="#dcd8d0" strokeWidth="0.8" />;
}

export function FolderIllustration(props: IllustrationProps) {
  return (
    <Canvas {...props} grads={{ back: { stops: ['#c9a27a', '#a9825c'] }, front: { stops: ['#e2bf94', '#c79e70', '#b48a6e'], diagonal: true } }}
      draw={(g) => (
        <>
          <path d="M8 16a4 4 0 0 1 4-4h12l5 5h23a4 4 0 0 1 4 4v30a4 4 0 0 1-4 4H12a4 4 0 0 1-4-4z" fill={g('back')} />
          <Sheet x={15} y={14} w={30} h={30} fill={g('paper')} />
          <Sheet x={20} y={18} w={30} h={28} fill={g('paper')} />
          <path d="M6 27a4 4 0 0 1 4-4h44a4 4 0 0 1 4 4.6l-3 22.8a4 4 0 0 1-4 3.6H13a4 4 0 0 1-4-3.6z" fill={g('front')} />
        </>
      )} />
  );
}

export function PhotosIllustration(props: IllustrationProps) {
  return (
    <Canvas {...props} grads={{ sky: { stops: ['#c9d6e0', '#e8eef2'] }, hill: { stops: ['#9fb396', '#7d9474'] } }}
      draw={(g) => (
        <>
          <Sheet x={14} y={10} w={36} h={30} fill="#e9e4dc" r={4} />
          <Sheet x={11} y={14} w={38} h={32} fill="#f1ede6" r={4} />
          <rect x={8} y={18} width={42} height={34} rx={4} fill={g('paper')} stroke="#d6d1c8" strokeWidth="0.8" />
          <rect x={12} y={22} width={34} height={24} rx={2} fill={g('sky')} />
          <circle cx={38} cy={28} r={3.6} fill="#e7c28f" />
          <path d="M12 46l10-12 7 7 5-5 12 10z" fill={g('hill')} />
        </>
      )} />
  );
}

export function FileIllustration({ label = 'FILE', ...props }: IllustrationProps & { label?: string }) {
  return (
    <Canvas {...props} grads={{ plate: { stops: ['#dcc4a2', '#c7aa83'] } }}
      draw={(g) => (
        <>
          <path d="M14 8h24l12 12v32a4 4 0 0 1-4 4H14a4 4 0 0 1-4-4V12a4 4 0 0 1 4-4z" fill={g('paper')} stroke="#d6d1c8" strokeWidth="0.8" />
          <path d="M38 8v9a3 3 0 0 0 3 3h9z" fill="#e4e0d8" />
          <rect x={6} y={36} width={40} height={13} rx={3} fill={g('plate')} />
          <text x={26} y={45.6} fontSize={8.4} fontFamily={FONT} fontWeight={800} fill="#3b2f20" letterSpacing={0.4} textAnchor="middle">
            {label}
          </text>
        </>
      )} />
  );
}

export function UploadIllustration(props: IllustrationProps) {
  return (
    <Canvas {...props} grads={{ cloud: { stops: ['#eef2f5', '#cfd9e1'] }, arrow: { stops: ['#8a9a86', '#62788b'] } }}
      draw={(g) => (
        <>
          <path d="M18 46a11 11 0 0 1-1-22 15 15 0 0 1 29-2 10 10 0 0 1 2 20 4 4 0 0 1-1 0z" fill={g('cloud')} stroke="#c3ced7" strokeWidth="0.8" />
          <path d="M32 50V30m-8 7l8-8 8 8" fill="none" stroke={g('arrow')} strokeWidth="4.4" strokeLinecap="round" strokeLinejoin="round" />
        </>
      )} />
  );
}

export function MailIllustration(props: IllustrationProps) {
  return (
    <Canvas {...props} grads={{ env: { stops: ['#dfe6ec', '#b9c7d2'] }, flap: { stops: ['#eef2f5', '#d2dce4'] } }}
      draw={(g) => (
        <>
          <path d="M8 28l24-16 24 16v22a4 4 0 0 1-4 4H12a4 4 0 0 1-4-4z" fill={g('env')} />
          <Sheet x={15} y={16} w={34} h={26} fill={g('paper')} />
          <path d="M20 24h24M20 30h18" stroke="#c9c3b8" strokeWidth="2" strokeLinecap="round" />
          <path d="M8 30l24 14 24-14v20a4 4 0 0 1-4 4H12a4 4 0 0 1-4-4z" fill={g('flap')} />
          <circle cx={52} cy={14} r={5.5} fill="#b9837e" stroke="#fbfaf7" strokeWidth="1.6" />
        </>
      )} />
  );
}

export function NoteIllustration(props: IllustrationProps) {
  return (
    <Canvas {...props} grads={{ pad: { stops: ['#f3e7da', '#e5d2bd'] }, pencil: { stops: ['#e7c28f', '#c99b62'], diagonal: true } }}
      draw={(g) => (
        <>
          <rect x={12} y={10} width={34} height={44} rx={4} fill={g('pad')} stroke="#d8c6b1" strokeWidth="0.8" />
          <rect x={15} y={15} width={28} height={36} rx={2} fill={g('paper')} />
          {[18, 25, 32, 39].map((x) => (
            <rect key={x} x={x} y={7} width={2.4} height={8} rx={1.2} fill="#8b7f70" />
          ))}
          <path d="M19 25h18M19 31h16M19 37h12" stroke="#cfc7bb" strokeWidth="2" strokeLinecap="round" />
          <path d="M50 18l5 5-17 17-7 2 2-7z" fill={g('pencil')} stroke="#a7804f" strokeWidth="0.8" />
        </>
      )} />
  );
}

export function EngineIllustration(props: IllustrationProps) {
  const pins = [20, 28, 36, 44];
  return (
    <Canvas {...props} grads={{ chip: { stops: ['#e6ebf0', '#c3cfda'] }, core: { stops: ['#f4f6f8', '#dde4ea'] } }}
      draw={(g) => (
        <>
          {pins.map((p) => (
            <g key={p} fill="#9aa8b4">
              <rect x={p - 1.5} y={6} width={3} height={8} rx={1} />
              <rect x={p - 1.5} y={48} width={3} height={8} rx={1} />
              <rect x={6} y={p - 1.5} width={8} height={3} rx={1} />
              <rect x={50} y={p - 1.5} width={8} height={3} rx={1} />
            </g>
          ))}
          <rect x={12} y={12} width={40} height={40} rx={7} fill={g('chip')} stroke="#b3c0cb" strokeWidth="0.8" />
          <rect x={19} y={19} width={26} height={26} rx={4} fill={g('core')} />
          <text x={32} y={36} fontSize={11} fontFamily={FONT} fontWeight={800} fill="#6e8da5" textAnchor="middle">AI</text>
        </>
      )} />
  );
}

export function TagIllustration({ color = '#9fb6c9', ...props }: IllustrationProps & { color?: string }) {
  return (
    <Canvas {...props} grads={{ tag: { stops: ['#ffffff', color], diagonal: true } }}
      draw={(g) => (
        <>
          <path d="M10 14a4 4 0 0 1 4-4h18l22 22a4 4 0 0 1 0 5.6L37.6 54a4 4 0 0 1-5.6 0L10 32z" fill={color} />
          <path d="M10 14a4 4 0 0 1 4-4h18l22 22a4 4 0 0 1 0 5.6L37.6 54a4 4 0 0 1-5.6 0L10 32z" fill={g('tag')} opacity="0.45" />
          <circle cx={21} cy={21} r={4.2} fill="#fbfaf7" stroke="#00000022" strokeWidth="0.8" />
        </>
      )} />
  );
}

export function MagnifierIllustration(props: IllustrationProps) {
  return (
    <Canvas {...props} grads={{ rim: { stops: ['#9fb0bf', '#62788b'], diagonal: true }, glass: { stops: ['#f4f7f9', '#d7e1e8'] }, handle: { stops: ['#b48a6e', '#8c6a53'] } }}
      draw={(g) => (
        <>
          <path d="M39 40l12 12" stroke={g('handle')} strokeWidth="7" strokeLinecap="round" />
          <circle cx={27} cy={27} r={17} fill={g('rim')} />
          <circle cx={27} cy={27} r={12.5} fill={g('glass')} />
          <path d="M19 23a9 9 0 0 1 7-6" stroke="#ffffff" strokeWidth="2.4" strokeLinecap="round" fill="none" />
        </>
      )} />
  );
}

export function ReportIllustration(props: IllustrationProps) {
  const bars: [number, number][] = [[16, 14], [25, 20], [34, 11], [43, 24]];
  return (
    <Canvas {...props} grads={{ board: { stops: PAPER }, bar: { stops: ['#a9b8c5', '#7f94a6'] } }}
      draw={(g) => (
        <>
          <rect x={8} y={10} width={48} height={42} rx={5} fill={g('board')} stroke="#d6d1c8" strokeWidth="0.8" />
          {bars.map(([x, h]) => (
            <rect key={x} x={x} y={46 - h} width={6} height={h} rx={1.6} fill={g('bar')} />
          ))}
          <path d="M14 34l11-8 9 5 14-13" fill="none" stroke="#b9837e" strokeWidth="2.4" strokeLinecap="round" strokeLinejoin="round" />
        </>
      )} />
  );
}

export function CardsIllustration(props: IllustrationProps) {
  return (
    <Canvas {...props} grads={{ back: { stops: ['#e4e0d8', '#cfc9bf'] }, front: { stops: PAPER } }}
      draw={(g) => (
        <>
          <rect x={18} y={8} width={32} height={40} rx={5} fill={g('back')} transform="rotate(8 34 28)" />
          <rect x={12} y={13} width={32} height={40} rx={5} fill={g('front')} stroke="#d6d1c8" strokeWidth="0.8" />
          <path d="M28 24l2.6 5.3 5.8.8-4.2 4.1 1 5.8-5.2-2.7-5.2 2.7 1-5.8-4.2-4.1 5.8-.8z" fill="#d9b36f" />
        </>
      )} />
  );
}

export function CompareIllustration(props: IllustrationProps) {
  return (
    <Canvas {...props} grads={{ badge: { stops: ['#a9b8c5', '#62788b'] } }}
      draw={(g) => (
        <>
          <Sheet x={6} y={12} w={24} h={36} fill={g('paper')} />
          <Sheet x={34} y={12} w={24} h={36} fill={g('paper')} />
          <path d="M10 20h14M10 26h12M38 20h14M38 26h12" stroke="#cfc7bb" strokeWidth="2" strokeLinecap="round" />
          <circle cx={32} cy={40} r={8} fill={g('badge')} stroke="#fbfaf7" strokeWidth="1.6" />
          <path d="M28 38h8l-2.5-2.5M36 42h-8l2.5 2.5" fill="none" stroke="#fff" strokeWidth="1.6" strokeLinecap="round" />
        </>
      )} />
  );
}

export function DuplicatesIllustration(props: IllustrationProps) {
  return (
    <Canvas {...props} grads={{}}
      draw={(g) => (
        <>
          <Sheet x={10} y={8} w={28} h={36} fill={g('paper')} />
          <Sheet x={20} y={16} w={28} h={36} fill={g('paper')} />
          <path d="M25 26h16M25 32h13M25 38h15" stroke="#cfc7bb" strokeWidth="2" strokeLinecap="round" />
          <circle cx={48} cy={46} r={8} fill="#a8885e" stroke="#fbfaf7" strokeWidth="1.6" />
          <text x={48} y={49.5} fontSize={10} fontFamily={FONT} fontWeight={800} fill="#463825" textAnchor="middle">2</text>
        </>
      )} />
  );
}

export function SynonymsIllustration(props: IllustrationProps) {
  return (
    <Canvas {...props} grads={{ book: { stops: ['#a9bf9f', '#7d9474'], diagonal: true } }}
      draw={(g) => (
        <>
          <rect x={14} y={10} width={38} height={44} rx={4} fill="#efece7" stroke="#d6d1c8" strokeWidth="0.8" />
          <rect x={12} y={8} width={36} height={44} rx={4} fill={g('book')} />
          <rect x={12} y={8} width={6} height={44} rx={2} fill="#6e8565" />
          <rect x={22} y={22} width={22} height={12} rx={2.4} fill="#f4f1ea" />
          <text x={33} y={30.6} fontSize={7.5} fontFamily={FONT} fontWeight={800} fill="#4c7b42" textAnchor="middle">A=B</text>
        </>
      )} />
  );
}
