// An empty GLFW + OpenGL 3 window on the same driver as the launcher, so that
// scripts/bench can take the driver's own memory out of the launcher's.
// With "textured" it also draws what any textured interface needs at the
// least: one blended, textured quad through a GLSL 130 program like Dear
// ImGui's, so that the driver compiles and runs a shader as it does for us.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <GLFW/glfw3.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Passes UV and color through and transforms Position by ProjMtx. With the identity matrix set
// below, positions are used as clip coordinates.
const char* const kVertex = R"(#version 130
uniform mat4 ProjMtx;
in vec2 Position;
in vec2 UV;
in vec4 Color;
out vec2 Frag_UV;
out vec4 Frag_Color;
void main() {
  Frag_UV = UV;
  Frag_Color = Color;
  gl_Position = ProjMtx * vec4(Position.xy, 0, 1);
})";

// Multiplies the vertex color by the texel. With the all-white texture, the output is the vertex
// color.
const char* const kFragment = R"(#version 130
uniform sampler2D Texture;
in vec2 Frag_UV;
in vec4 Frag_Color;
out vec4 Out_Color;
void main() {
  Out_Color = Frag_Color * texture(Texture, Frag_UV.st);
})";

// Interleaved 20-byte vertex, four floats then four bytes. The stride and offsetof values below
// depend on this order.
struct Vertex {
  float x, y, u, v;
  unsigned char rgba[4];
};

GLuint program() {
  GLuint p = glCreateProgram();
  // Each text is a const char*, so &text is the array of one string that glShaderSource takes. The
  // nullptr lengths mean NUL-terminated sources.
  for (auto [kind, text] : {std::pair{GL_VERTEX_SHADER, kVertex}, std::pair{GL_FRAGMENT_SHADER, kFragment}}) {
    GLuint s = glCreateShader(kind);
    glShaderSource(s, 1, &text, nullptr);
    glCompileShader(s);
    glAttachShader(p, s);
  }
  glLinkProgram(p);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // Only an exact first argument "textured" turns on the quad.
  const bool textured = argc > 1 && std::strcmp(argv[1], "textured") == 0;
  if (!glfwInit()) return 1;
  // GL 3.0 is the first version with vertex array objects and GLSL 130.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* w = glfwCreateWindow(960, 600, textured ? "baseline-textured" : "baseline", nullptr, nullptr);
  // On failure it exits 1 before printing "ready".
  if (w == nullptr) return 1;
  glfwMakeContextCurrent(w);

  GLuint prog = 0, vao = 0, vbo = 0, tex = 0;
  if (textured) {
    prog = program();
    // Opaque white, 512 * 512 * 4 = 1,048,576 bytes.
    std::vector<unsigned char> px(512 * 512 * 4, 0xff);
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    // The default minifying filter uses mipmaps, and without them the texture would be incomplete,
    // so linear filtering is set explicitly.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 512, 512, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    // Two triangles from -0.5 to 0.5 in clip space, covering the middle half of the window in each
    // direction, drawn without an index buffer.
    const Vertex quad[6] = {{-0.5f, -0.5f, 0, 0, {200, 190, 255, 255}}, {0.5f, -0.5f, 1, 0, {200, 190, 255, 255}},
                            {0.5f, 0.5f, 1, 1, {200, 190, 255, 255}},   {-0.5f, -0.5f, 0, 0, {200, 190, 255, 255}},
                            {0.5f, 0.5f, 1, 1, {200, 190, 255, 255}},   {-0.5f, 0.5f, 0, 1, {200, 190, 255, 255}}};
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
    const GLint pos = glGetAttribLocation(prog, "Position"), uv = glGetAttribLocation(prog, "UV"),
                color = glGetAttribLocation(prog, "Color");
    glEnableVertexAttribArray(pos);
    glEnableVertexAttribArray(uv);
    glEnableVertexAttribArray(color);
    glVertexAttribPointer(pos, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, x)));
    glVertexAttribPointer(uv, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, u)));
    // Color bytes are normalised, so 200 becomes about 0.78.
    glVertexAttribPointer(color, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vertex), reinterpret_cast<void*>(offsetof(Vertex, rgba)));
    glUseProgram(prog);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    glUniformMatrix4fv(glGetUniformLocation(prog, "ProjMtx"), 1, GL_FALSE, identity);
    // The sampler reads texture unit 0, the default active unit, where tex is bound.
    glUniform1i(glGetUniformLocation(prog, "Texture"), 0);
  }
  // Flushed so that a reader on a pipe sees the line at once rather than when the buffer fills.
  std::printf("ready\n");
  std::fflush(stdout);
  while (!glfwWindowShouldClose(w)) {
    glClearColor(0.06f, 0.07f, 0.09f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    if (textured) {
      glEnable(GL_BLEND);
      glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
      // The scissor covers the whole 960 x 600 window, so it clips nothing.
      glEnable(GL_SCISSOR_TEST);
      glScissor(0, 0, 960, 600);
      glDrawArrays(GL_TRIANGLES, 0, 6);
    }
    glfwSwapBuffers(w);
    // Blocks until an event arrives, so nothing is redrawn between events.
    glfwWaitEvents();
  }
  glfwTerminate();
  return 0;
}
