// A curtain of light drifting along the top of the sign-in screen's right half, drawn with WebGL2.
// Without WebGL2 (software display, virtual screen) nothing is drawn and the gradient under it
// shows alone; that is not an error for the user.

import { useEffect, useRef } from "react";

const STOPS = ["#fafafa", "#6d92d4", "#c2d6ef"];
const AMPLITUDE = 1.0;
const BLEND = 0.65;
const SPEED = 0.7;

const VERT = `#version 300 es
in vec2 position;
void main() { gl_Position = vec4(position, 0.0, 1.0); }`;

const FRAG = `#version 300 es
precision highp float;
uniform float uTime;
uniform float uAmplitude;
uniform vec3 uStops[3];
uniform vec2 uResolution;
uniform float uBlend;
out vec4 fragColor;

vec3 permute(vec3 x) { return mod(((x * 34.0) + 1.0) * x, 289.0); }
float snoise(vec2 v) {
  const vec4 C = vec4(0.211324865405187, 0.366025403784439, -0.577350269189626, 0.024390243902439);
  vec2 i = floor(v + dot(v, C.yy));
  vec2 x0 = v - i + dot(i, C.xx);
  vec2 i1 = (x0.x > x0.y) ? vec2(1.0, 0.0) : vec2(0.0, 1.0);
  vec4 x12 = x0.xyxy + C.xxzz;
  x12.xy -= i1;
  i = mod(i, 289.0);
  vec3 p = permute(permute(i.y + vec3(0.0, i1.y, 1.0)) + i.x + vec3(0.0, i1.x, 1.0));
  vec3 m = max(0.5 - vec3(dot(x0, x0), dot(x12.xy, x12.xy), dot(x12.zw, x12.zw)), 0.0);
  m = m * m; m = m * m;
  vec3 x = 2.0 * fract(p * C.www) - 1.0;
  vec3 h = abs(x) - 0.5;
  vec3 ox = floor(x + 0.5);
  vec3 a0 = x - ox;
  m *= 1.79284291400159 - 0.85373472095314 * (a0 * a0 + h * h);
  vec3 g;
  g.x = a0.x * x0.x + h.x * x0.y;
  g.yz = a0.yz * x12.xz + h.yz * x12.yw;
  return 130.0 * dot(m, g);
}

void main() {
  vec2 uv = gl_FragCoord.xy / uResolution;
  vec3 ramp = uv.x < 0.5 ? mix(uStops[0], uStops[1], uv.x * 2.0) : mix(uStops[1], uStops[2], (uv.x - 0.5) * 2.0);
  float height = snoise(vec2(uv.x * 2.0 + uTime * 0.1, uTime * 0.25)) * 0.5 * uAmplitude;
  height = exp(height);
  height = (uv.y * 2.0 - height + 0.2);
  float intensity = 0.6 * height;
  float mid = 0.20;
  float alpha = smoothstep(mid - uBlend * 0.5, mid + uBlend * 0.5, intensity);
  vec3 color = intensity * ramp;
  // A soft curtain: the gradient under it stays readable.
  alpha *= 0.55;
  fragColor = vec4(color * alpha, alpha);
}`;

function rgb(hex: string): number[] {
  const n = parseInt(hex.slice(1), 16);
  return [((n >> 16) & 255) / 255, ((n >> 8) & 255) / 255, (n & 255) / 255];
}

function compile(gl: WebGL2RenderingContext, type: number, source: string): WebGLShader {
  const s = gl.createShader(type)!;
  gl.shaderSource(s, source);
  gl.compileShader(s);
  if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s) ?? "shader");
  return s;
}

/// Draws the curtain into a new canvas in `el`; returns what takes it down and frees its context.
function startAurora(el: HTMLElement): () => void {
  const canvas = document.createElement("canvas");
  canvas.className = "absolute inset-0 h-full w-full";
  // No multisampling: the curtain is one triangle covering the canvas, there are no edges to smooth,
  // and the multisampled buffer would double what the canvas holds.
  const gl = canvas.getContext("webgl2", { alpha: true, premultipliedAlpha: true, antialias: false });
  if (!gl) {
    console.warn("[Aurora] WebGL2 недоступен — фон-аврора отключена (экран входа работает без неё).");
    return () => {};
  }
  let frame = 0;
  let observer: ResizeObserver | null = null;
  try {
    const program = gl.createProgram()!;
    gl.attachShader(program, compile(gl, gl.VERTEX_SHADER, VERT));
    gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER, FRAG));
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(program) ?? "link");
    gl.useProgram(program);
    const buf = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buf);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
    const pos = gl.getAttribLocation(program, "position");
    gl.enableVertexAttribArray(pos);
    gl.vertexAttribPointer(pos, 2, gl.FLOAT, false, 0, 0);
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    gl.clearColor(0, 0, 0, 0);
    const uTime = gl.getUniformLocation(program, "uTime");
    const uRes = gl.getUniformLocation(program, "uResolution");
    gl.uniform1f(gl.getUniformLocation(program, "uAmplitude"), AMPLITUDE);
    gl.uniform1f(gl.getUniformLocation(program, "uBlend"), BLEND);
    gl.uniform3fv(gl.getUniformLocation(program, "uStops"), new Float32Array(STOPS.flatMap(rgb)));
    const resize = () => {
      canvas.width = Math.max(1, el.clientWidth);
      canvas.height = Math.max(1, el.clientHeight);
      gl.viewport(0, 0, canvas.width, canvas.height);
      gl.uniform2f(uRes, canvas.width, canvas.height);
    };
    observer = new ResizeObserver(resize);
    observer.observe(el);
    resize();
    el.appendChild(canvas);
    const draw = (t: number) => {
      frame = requestAnimationFrame(draw);
      gl.uniform1f(uTime, t * 0.01 * SPEED * 0.1);
      gl.clear(gl.COLOR_BUFFER_BIT);
      gl.drawArrays(gl.TRIANGLES, 0, 3);
    };
    frame = requestAnimationFrame(draw);
  } catch (e) {
    console.warn("[Aurora] инициализация WebGL не удалась — фон-аврора отключена:", e);
  }
  return () => {
    cancelAnimationFrame(frame);
    observer?.disconnect();
    canvas.remove();
    gl.getExtension("WEBGL_lose_context")?.loseContext();
  };
}

/// The curtain runs only while the page is on screen: a hidden window (the sign-in screen behind the
/// tray, say) keeps no GL context and no canvas buffers; it starts afresh when shown again.
export function AuroraBackground() {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = host.current;
    if (!el) return;
    let stop: (() => void) | null = null;
    const follow = () => {
      if (document.visibilityState === "hidden") {
        stop?.();
        stop = null;
      } else if (!stop) {
        stop = startAurora(el);
      }
    };
    follow();
    document.addEventListener("visibilitychange", follow);
    return () => {
      document.removeEventListener("visibilitychange", follow);
      stop?.();
    };
  }, []);
  return <div ref={host} aria-hidden="true" data-testid="aurora" className="pointer-events-none absolute inset-0" />;
}
