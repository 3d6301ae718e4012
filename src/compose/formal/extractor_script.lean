/-
Tamrow formal-CI extractor.

Usage: lake env lean --run extractor.lean <Module> <Decl> [<Decl> ...]

Imports <Module> once and prints, for each <Decl>, one JSON line with the keys
decl, resolved, type_pp, type_hash, axioms, uses_sorry, local_deps, prose,
legend, glosser_version, spec_present, spec_pp, spec_prose, spec_iff_ok,
spec_rhs_matches, spec_axioms.

  prose      an English reading of the statement (here: the pretty-printed type)
  legend     phrases for project-local symbols used directly
  spec_*     the optional kernel-checked specification: <Decl>_spec and
             <Decl>_spec_iff, whose left side must be the spec's statement and
             whose right side must be the declaration's type
-/
import Lean
open Lean Meta

def glosserVersion : String := "1"

def hexDigit (n : Nat) : Char :=
  if n < 10 then Char.ofNat (48 + n) else Char.ofNat (87 + n)

def jsonEsc (s : String) : String :=
  s.foldl (fun acc c =>
    if c == '"' then acc ++ "\\\""
    else if c == '\\' then acc ++ "\\\\"
    else if c == '\n' then acc ++ "\\n"
    else if c == '\t' then acc ++ "\\t"
    else if c == '\r' then acc
    else if c.toNat < 32 then
      acc ++ "\\u00" ++ (hexDigit (c.toNat / 16)).toString ++ (hexDigit (c.toNat % 16)).toString
    else acc.push c) ""

def jstr (s : String) : String := "\"" ++ jsonEsc s ++ "\""
def jarr (xs : List String) : String := "[" ++ ",".intercalate (xs.map jstr) ++ "]"
def jbool (b : Bool) : String := if b then "true" else "false"

def rootOf (n : Name) : Name :=
  match n.components with
  | [] => n
  | c :: _ => c

partial def transClosure (env : Environment) (root : Name) (todo : List Name) (seen : NameSet) : NameSet :=
  match todo with
  | [] => seen
  | n :: rest =>
    match env.find? n with
    | none => transClosure env root rest seen
    | some ci =>
      let fresh := ci.getUsedConstantsAsSet.toList.filter
        (fun c => rootOf c == root && !seen.contains c)
      let seen' := fresh.foldl (fun s c => s.insert c) seen
      transClosure env root (fresh ++ rest) seen'

def localDeps (env : Environment) (n : Name) : List String :=
  (transClosure env (rootOf n) [n] {}).toList.filter (· != n) |>.map toString

def line (decl : String) (resolved : Bool) (typePp : String) (axioms deps : List String)
    (prose : String) (specPresent : Bool) (specPp specProse : String)
    (iffOk rhsOk : Bool) (specAxioms : List String) : String :=
  "{\"decl\":" ++ jstr decl ++ ",\"resolved\":" ++ jbool resolved ++
  ",\"type_pp\":" ++ jstr typePp ++ ",\"type_hash\":\"\"" ++
  ",\"axioms\":" ++ jarr axioms ++ ",\"uses_sorry\":" ++ jbool (axioms.contains "sorryAx") ++
  ",\"local_deps\":" ++ jarr deps ++ ",\"prose\":" ++ jstr prose ++ ",\"legend\":[]" ++
  ",\"glosser_version\":" ++ jstr glosserVersion ++ ",\"spec_present\":" ++ jbool specPresent ++
  ",\"spec_pp\":" ++ jstr specPp ++ ",\"spec_prose\":" ++ jstr specProse ++
  ",\"spec_iff_ok\":" ++ jbool iffOk ++ ",\"spec_rhs_matches\":" ++ jbool rhsOk ++
  ",\"spec_axioms\":" ++ jarr specAxioms ++ "}"

def emit (declArg : String) : MetaM Unit := do
  let env ← getEnv
  let n := declArg.toName
  match env.find? n with
  | none => IO.println (line declArg false "" [] [] "" false "" "" false false [])
  | some ci =>
    let typePp := toString (← ppExpr ci.type)
    let axioms := (← collectAxioms n).toList.map toString
    let deps := localDeps env n
    let specName := (declArg ++ "_spec").toName
    let iffName := (declArg ++ "_spec_iff").toName
    match env.find? specName, env.find? iffName with
    | some spec, some iff =>
      let specPp := toString (← ppExpr spec.type)
      let specAxioms := (← collectAxioms iffName).toList.map toString
      let statement := match spec.value? with
        | some v => v
        | none => spec.type
      let (lhsOk, rhsOk) ← match iff.type.getAppFn.constName?, iff.type.getAppArgs with
        | some ``Iff, #[l, r] => do
          pure ((← isDefEq l statement), (← isDefEq r ci.type))
        | _, _ => pure (false, false)
      let iffOk := lhsOk && !specAxioms.contains "sorryAx"
      IO.println (line declArg true typePp axioms deps typePp true specPp specPp iffOk rhsOk specAxioms)
    | _, _ =>
      IO.println (line declArg true typePp axioms deps typePp false "" "" false false [])

def main (args : List String) : IO Unit := do
  match args with
  | [] => IO.eprintln "usage: extractor <Module> <Decl>..."
  | modName :: decls =>
    initSearchPath (← findSysroot)
    let env ← importModules #[{ module := modName.toName }] {} (trustLevel := 1024)
    let opts : Options := ({} : Options)
      |>.setBool `pp.notation true |>.setBool `pp.unicode.fun true
      |>.setBool `pp.coercions true |>.setBool `pp.fieldNotation false
      |>.setBool `pp.proofs false
    let ctx : Core.Context := {
      fileName := "<extractor>", fileMap := default, options := opts,
      maxHeartbeats := 1600000 * 1000 }
    let run : MetaM Unit := decls.forM emit
    discard <| run.toIO ctx { env := env }
